#pragma once
// Documents that fill a print job's 10 m of paper with one kind of item each, for
// the printer output's and the preview's tests of the paper bound. On 80 mm paper
// `body(fits)` fits and `body(fits + 1)` does not: the item added is the one that
// crosses the bound.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvanto::testing {

struct PaperCase {
    std::string name;
    std::function<std::string(std::size_t n)> body;
    std::size_t fits = 0;
};

// The cases; the pictures they name are written into `dir`, against which the
// documents' image paths resolve.
std::vector<PaperCase> paper_cases(const TempDir& dir);

}  // namespace kelvanto::testing
