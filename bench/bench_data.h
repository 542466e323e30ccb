// Reproducible inputs for the benchmarks: a text-like file and a binary one of any size, so that
// every run and every machine measures the same bytes without shipping them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class InputKind { Text, Binary };

// "text" or "binary".
std::optional<InputKind> ParseInputKind(const std::string& name);
const char* InputKindName(InputKind kind);

std::vector<std::uint8_t> MakeInput(InputKind kind, std::size_t size);

// Writes bytes to path through a temporary name, so that an interrupted run leaves no file
// that looks complete.
bool WriteFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool ReadFileWhole(const std::string& path, std::vector<std::uint8_t>& bytes);
