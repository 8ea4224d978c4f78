#pragma once
// Small text and buffer helpers shared by the service and the storage objects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::storage {

// Appends the non-empty pieces of `text` between characters of `delims`; a text
// without any piece is appended whole.
void split_string(const std::string& text, const std::string& delims, std::vector<std::string>& out);

// A copy with the ASCII letters in lower case.
std::string to_lower(std::string text);

// XORs the buffer with a xorshift64 (13, 7, 17) stream drawn from `seed`;
// applying it twice with one seed restores the buffer, seed 0 changes nothing.
void fill_random(void* buf, size_t len, uint64_t seed);

}  // namespace kavro::storage
