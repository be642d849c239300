#pragma once
// A setting tied both ways to a control: setting the value updates the
// control, and the control's handler updates the value (without echoing back).

#include <functional>
#include <utility>

namespace halvorn::app {

template <class T>
class Bound {
public:
    explicit Bound(T initial) : value_(std::move(initial)) {}

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    // Program-side write: stores the value and shows it in the control.
    void set(T value) {
        value_ = std::move(value);
        if (show_) show_(value_);
    }
    // Control-side write: the control already shows it.
    void update_from_control(T value) { value_ = std::move(value); }

    // Ties the value to a control and shows the present value there.
    void bind(std::function<void(const T&)> show) {
        show_ = std::move(show);
        if (show_) show_(value_);
    }

private:
    T value_;
    std::function<void(const T&)> show_;
};

}  // namespace halvorn::app
