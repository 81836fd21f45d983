// How the pipeline readers cut a file into lines. Lines end at line feeds,
// but a carriage return right before a line feed makes one character with
// it and ends nothing, so a file written with CR LF reads as one line; the
// readers then find nothing in it, which can only hide progress, never
// invent it.
#pragma once

#include <string_view>
#include <vector>

namespace orvex::progress {

enum class EmptyLines { Keep, Drop };

std::vector<std::string_view> pipelineLines(std::string_view text, EmptyLines empty);

}  // namespace orvex::progress
