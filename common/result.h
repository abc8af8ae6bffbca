// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The embedding-service authors
#pragma once
// Result<T, E>: the value of a fallible operation, either a T or an error E.
// Failures are values in this code base; nothing throws across subsystem boundaries.

#include <cassert>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

template <typename E>
struct Failure {
    E error;
};

// Wraps an error so that it converts to any Result<T, E>: `return fail(WeightsFault::SIZE_OVERFLOW);`
template <typename E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(state_); }
    const E& error() const& { assert(!ok()); return std::get<1>(state_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

// Result of an operation that yields nothing on success.
struct Ok {};
template <typename E>
using Status = Result<Ok, E>;

// fn(), a function returning a Result, with running out of memory inside it (std::bad_alloc, or
// std::length_error from a container asked for more than it can ever hold) turned into the
// failure out_of_memory() (called only then). The one place a subsystem's entry turns that
// exception into a value.
template <typename Fn, typename MakeError>
auto out_of_memory_is_an_error(Fn&& fn, MakeError&& out_of_memory) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory());
    } catch (const std::length_error&) {
        return fail(out_of_memory());
    }
}
