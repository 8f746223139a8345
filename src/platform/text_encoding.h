#pragma once
// UTF-8 text measured and converted the way peers on other platforms count it.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::platform {

// The text's length in UTF-16 code units: two for a character outside the basic
// plane, one for every other character and for every byte that is not valid UTF-8.
std::size_t utf16Length(std::string_view utf8);

// ISO 8859-1 bytes for X11's STRING: characters beyond it become '?'.
std::string latin1FromUtf8(std::string_view utf8);

// A key whose byte order is the locale's order of names, with runs of digits in numeric
// order ("App 2" before "App 10").
std::string nameSortKey(std::string_view name);

// Sorts by that order of the names, keeping the given order between equal ones.
template <typename T, typename NameOf>
void sortByName(std::vector<T>& items, NameOf nameOf) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(nameSortKey(nameOf(item)), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& k : keyed) items.push_back(std::move(k.second));
}

}  // namespace orvo::platform
