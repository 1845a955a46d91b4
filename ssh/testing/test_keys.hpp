// Fixed public keys for the tests, made once with ssh-keygen, and helpers to
// write files into a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "ssh/internal/codec.hpp"
#include "ssh/known_hosts.hpp"

namespace cv::ssh::testing {

inline constexpr std::string_view kEd25519A =
    "AAAAC3NzaC1lZDI1NTE5AAAAIHVFPRGTXPaIlb6HyRFquwyBw34UI5vdKQnRUspZ0g3T";
// What `ssh-keygen -lf` printed for kEd25519A.
inline constexpr std::string_view kEd25519AFingerprint = "SHA256:omCcHLDF0HT8bSZa47AE/I/aMJ0ipVbJE1udXdapZc8";
inline constexpr std::string_view kEd25519B =
    "AAAAC3NzaC1lZDI1NTE5AAAAIFN9isMurHkV3YcFAsOFiMzdAeIjkvnstTL8ThM7BbqL";
inline constexpr std::string_view kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDH6f9B61EiOx2bWwfSdImxLcZcWj/lF+IZ/Cdzr31ACBTmyK3ZM2yP8vRZKhxlNFmKh9KBYP4pRPr5pkZjNXg0XqIVoWEz75mqj5/lLjhiOO9ylr9iivLa7FUE7DC9PD91axE3zYWA6g3hZy1SQ57x/uXAd520K0m5S5sa0sObjQ==";
// `ssh-keygen -H` of "db.example.com" and "[db.example.com]:2222" with kEd25519A.
inline constexpr std::string_view kHashedDbExample = "|1|uNWGxkZi1gn7gueJookp+pW0Sa8=|S87Vekk3dgitI3O4OSESmi/suiA=";
inline constexpr std::string_view kHashedDbExample2222 =
    "|1|swl32I9KK3UW4PGsKGeG2wwY9xg=|RUzYYEcL6KJBlc+CU6uoH12lydM=";

inline PublicKey public_key(std::string_view base64) {
  auto blob = internal::base64_decode(base64);
  auto type = blob ? internal::blob_first_string(*blob) : std::nullopt;
  return PublicKey{type.value_or(""), blob.value_or(internal::Bytes{})};
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-ssh-test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace cv::ssh::testing
