#include "shell_word.h"

#include <algorithm>
#include <string_view>

namespace probe {

namespace {

bool plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@+=,").find(static_cast<char>(c)) != std::string_view::npos;
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::optional<std::string> asShellWord(const std::string& word) {
    if (std::any_of(word.begin(), word.end(), [](unsigned char c) { return control(c); })) return std::nullopt;
#ifdef _WIN32
    // A backslash is plain on Windows (\\.\COM12); cmd expands % and ! even
    // between quotes, and a quote or a final backslash would end them early.
    const auto plainHere = [](unsigned char c) { return plain(c) || c == '\\'; };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plainHere)) return word;
    if (word.empty() || word.back() == '\\' || word.find_first_of("\"%!") != std::string::npos) return std::nullopt;
    return "\"" + word + "\"";
#else
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) { return plain(c); }))
        return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

}  // namespace probe
