/*
 * Gives tests a uniquely named scratch folder under the system temporary folder and removes it
 * with everything in it when the TempDir ends. Files are written into that folder and read back
 * whole, and binary PGM images are built in memory to serve as file contents.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelvanto::testing {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kelvanto-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of the buffer in place, so templ holds the created
    // folder's name afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // This uses the error_code overload, so a failed removal is ignored instead of throwing out of
    // a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view bytes) const {
    const auto p = path_ / name;
    // `name` may hold subfolders: "a/b.pgm" creates "a" first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string make_pgm(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
    // Width 2 and height 1 give "P5\n2 1\n255\n" followed by the two pixel bytes.
    std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.append(pixels.begin(), pixels.end());
    return out;
}

}  // namespace kelvanto::testing
