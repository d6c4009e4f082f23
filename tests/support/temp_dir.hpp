// A fresh folder under the system's temp folder for one test or one run, removed with everything
// in it when its owner ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace testing_support {

class temp_dir {
 public:
  // The folder's name is `prefix`, a dash and six random characters.
  explicit temp_dir(std::string_view prefix = "speech-test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
