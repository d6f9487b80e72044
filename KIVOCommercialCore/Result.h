#pragma once

#include <utility>
#include <variant>

namespace kivo {

// The refusal half of a Result, so that a value and an error of the same type never mix.
template <typename E>
struct Failure {
    E error;
};

template <typename E>
Failure<E> failure(E error) {
    return Failure<E>{std::move(error)};
}

// Either a value or the error that stands in its place; what a caller must handle is a value.
template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure<E> refusal) : state_(std::in_place_index<1>, std::move(refusal.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace kivo
