// The toolset's mark: the launcher carries, as read-only data, the tag, the version of the
// toolset it was built with and a NUL, by which ivpack list tells which launcher a packaged
// program carries. Launchers of toolsets before FIRST_MARKED_VERSION carry none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A macro, so that the launcher can put the tag and its version into one string literal.
#define ILVARC_TOOLSET_MARK_TAG "Ilvarc launcher "

inline constexpr std::string_view TOOLSET_MARK_TAG = ILVARC_TOOLSET_MARK_TAG;
inline constexpr char FIRST_MARKED_VERSION[] = "1.2.0";
// The longest version a mark may name: four numbers of up to five digits and their dots.
inline constexpr std::size_t TOOLSET_MARK_VERSION_LIMIT = 23;

// The version that the first mark in bytes names: digits and dots, starting with a digit and
// ending at a NUL; empty when bytes hold no such mark.
std::string_view FindToolsetMark(const std::uint8_t* bytes, std::size_t size);
