#pragma once
// How alike two note headings are: a normalisation, a fixed Swedish vocabulary of section
// headings in seven classes, and a score that takes one of five values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::ehr {

enum class SectionClass : std::uint8_t { cause, subjective, objective, assessment, plan, treatment, diagnoses };

// Full lower case; everything but letters, digits and white space made a space; words joined by
// single spaces; leading all-ASCII-digit words dropped ("2.1 Plan" -> "plan").
std::string normalize_heading(std::string_view text);

// The class a normalised heading names, by exact lookup in the vocabulary. Allocates nothing.
std::optional<SectionClass> heading_section(std::string_view normalized);

// 0.0, 0.6, 0.75, 0.9 or 1.0; symmetric in its arguments.
double heading_similarity(std::string_view a, std::string_view b);

}  // namespace morvane::ehr
