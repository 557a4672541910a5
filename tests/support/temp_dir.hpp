#pragma once
// A folder under the system's temporary folder that is removed with its contents
// when the object goes away.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `name` inside the folder and returns the full path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// Every byte of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A binary PGM (P5) image: one grey byte per pixel, row by row.
std::string make_pgm(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels);

}  // namespace kelvanto::testing
