// A small, strict JSON reader for the tests: what a program prints must be
// one valid document (RFC 8259), and its fields are then read back by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json {

enum class kind { null, boolean, number, string, array, object };

struct value {
    json::kind kind = json::kind::null;
    bool boolean = false;
    double number = 0;
    bool integral = false;  // the number was written as a whole number that fits int64
    int64_t integer = 0;
    std::string text;
    std::vector<value> items;
    // An object's members in document order: names[i] names member_values[i].
    std::vector<std::string> names;
    std::vector<value> member_values;

    bool is_null() const { return kind == json::kind::null; }
    // The member of that name; a null value when there is none (has() tells).
    const value& operator[](const std::string& name) const;
    const value& operator[](size_t index) const;
    bool has(const std::string& name) const;
    // Member names in document order.
    std::vector<std::string> keys() const;
};

// The document, or nothing with `error` saying where it went wrong.
std::optional<value> parse(const std::string& text, std::string* error = nullptr);

}  // namespace json
