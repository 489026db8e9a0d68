// Error values with a chain of context texts, outermost first. Errors never
// cross a layer as exceptions. An answer to the page is the outermost text
// alone (message()); everything that is logged shows the whole chain
// (describe()), so a cause wrapped deep down still reaches the log.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumevra {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context text.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost text: what a command answers.
    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain, outermost first, joined by ": ", e.g. "spawn
    // bundled-node backend failed: spawn bundled node: Permission denied
    // (os error 13)". The one form in which a log line shows an error.
    std::string describe() const {
        std::string out = chain_.front();
        for (size_t i = 1; i < chain_.size(); ++i) {
            out += ": ";
            out += chain_[i];
        }
        return out;
    }

private:
    std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(std::get<1>(v_)).context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(!ok()); return *e_; }
    Error&& error() && { assert(!ok()); return std::move(*e_); }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*e_).context(std::move(outer));
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace lumevra
