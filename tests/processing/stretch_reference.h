#pragma once
// Reads tests/processing/fixtures/stretch_reference.txt: records whose rate
// changes or that resume after a gap, with their stretches and their
// filtered columns computed with scipy, each stretch filtered on its own
// (written by tools/filter_reference/make_stretch_reference.py, which
// describes the format).

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/sample_store.h"
#include "processing/stretches.h"

namespace halvorn::test_support {

struct StretchRecord {
    std::string name;
    int order = 0;
    double cutoff_hz = 0.0;
    std::vector<processing::Stretch> stretches;
    processing::HistorySnapshot raw;  // s, °C
    processing::PerChannel<std::vector<double>> filtered;  // °C
};

inline std::vector<StretchRecord> load_stretch_reference() {
    const std::string path = std::string(HALVORN_SOURCE_DIR) + "/tests/processing/fixtures/stretch_reference.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<StretchRecord> records;
    std::string word;
    while (in >> word) {
        if (word.starts_with("#")) {
            std::getline(in, word);
            continue;
        }
        if (word != "record") throw std::runtime_error("unexpected '" + word + "' in " + path);
        StretchRecord r;
        std::size_t samples = 0;
        std::size_t stretches = 0;
        in >> r.name >> samples >> stretches >> r.order >> r.cutoff_hz;
        r.stretches.resize(stretches);
        for (processing::Stretch& s : r.stretches) in >> s.begin >> s.end >> s.rate_hz;
        for (auto* column : {&r.raw.time, &r.raw.raw[0], &r.raw.raw[1], &r.filtered[0], &r.filtered[1]}) column->resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            in >> r.raw.time[i] >> r.raw.raw[0][i] >> r.raw.raw[1][i] >> r.filtered[0][i] >> r.filtered[1][i];
        }
        if (!in) throw std::runtime_error("malformed " + path + " in record " + r.name);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace halvorn::test_support
