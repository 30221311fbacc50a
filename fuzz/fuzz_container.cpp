// Opens a container image, walks its whole directory, reads every file,
// checks its structure and changes it a little (in memory), all of which
// must end in a result or a bidlark::Exception, never a crash, a hang or a
// huge allocation.
//
// The image is written to a private temporary folder and opened as an
// in-memory container (which loads it), so nothing the input does reaches
// the disk. Protected images are tried with the password "fuzz" as well.
// Then the image on disk is opened for salvage and rebuilt by a repair,
// which reads damaged maps and directories leniently; what the repair
// writes stays in the private folder and is removed after each input.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/Exception.h"
#include "container/ContainerCheck.h"
#include "container/PageFileManager.h"
#include "container/SingleFileSystem.h"

namespace {

using namespace bidlark::container;

// The private folder, kept in plain storage so that the exit handler that
// removes it never meets a destroyed object.
char gFolder[4096];

void removeFolder() {
  std::error_code ec;
  std::filesystem::remove_all(gFolder, ec);
}

const std::string& imagePath() {
  static const std::string path = [] {
    TEST_SetPasswordDelay(std::chrono::milliseconds(0));
    const std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-container-XXXXXX").string();
    if (pattern.size() >= sizeof gFolder) std::abort();
    pattern.copy(gFolder, pattern.size());
    if (mkdtemp(gFolder) == nullptr) std::abort();
    std::atexit(removeFolder);
    return std::string(gFolder) + "/image.edb";
  }();
  return path;
}

std::unique_ptr<TSingleFileSystem> open(const std::string& path) {
  for (const char* password : {"", "fuzz"}) {
    try {
      return std::make_unique<TSingleFileSystem>(path, fmOpenReadWrite, true, password, "", "", vadiNone, 4,
                                                 16);
    } catch (const bidlark::Exception&) {
    }
  }
  return nullptr;
}

void readFile(TSingleFileSystem& sfs, const std::string& path) {
  const std::int32_t h = sfs.FileOpen(path, fmOpenRead | fmShareDenyNone, "fuzz");
  if (h < 0) return;
  std::vector<char> buffer(64 * 1024);
  try {
    for (int i = 0; i < 1024; ++i)
      if (sfs.FileRead(h, buffer.data(), static_cast<std::int32_t>(buffer.size())) <= 0) break;
  } catch (const bidlark::Exception&) {
  }
  sfs.FileClose(h);
}

void walk(TSingleFileSystem& sfs, const std::string& dir, int depth, int& budget) {
  if (depth > 64) return;
  TSFSSearchRec rec;
  std::vector<std::string> dirs;
  for (auto rc = sfs.FindFirst(dir + "\\*.*", faAnyFile, rec); rc == sfsFindOk && budget > 0;
       rc = sfs.FindNext(rec), --budget) {
    const std::string full = dir + "\\" + rec.Name;
    if ((rec.Attr & faDirectory) != 0)
      dirs.push_back(full);
    else
      readFile(sfs, full);
  }
  sfs.FindClose(rec);
  for (const auto& d : dirs) walk(sfs, d, depth + 1, budget);
}

// Salvages and rebuilds the image on disk, then removes what that wrote.
void repair(const std::string& path) {
  for (const char* password : {"", "fuzz"}) {
    try {
      TSingleFileSystem sfs(path, password, TSingleFileSystem::TSalvageOpen{});
      std::string log;
      (void)sfs.Repair(log, false);
      break;
    } catch (const bidlark::Exception&) {
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(gFolder, ec))
    std::filesystem::remove(entry.path(), ec);
}

void change(TSingleFileSystem& sfs) {
  const std::string data(9000, 'z');
  try {
    const std::int32_t h = sfs.FileOpen("\\fuzz.tmp", fmCreate);
    if (h >= 0) {
      (void)sfs.FileWrite(h, data.data(), static_cast<std::int32_t>(data.size()));
      (void)sfs.FileSetSize(h, 100);
      sfs.FileClose(h);
    }
    (void)sfs.DeleteFile("\\fuzz.tmp");
    (void)sfs.ForceDirectories("\\fuzz\\dir");
    (void)sfs.RenameFile("\\fuzz", "\\fuzz2");
  } catch (const bidlark::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = imagePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (std::unique_ptr<TSingleFileSystem> sfs = open(path)) {
    try {
      int budget = 4096;
      walk(*sfs, "", 0, budget);
      (void)CheckContainer(*sfs, 50);
      change(*sfs);
      (void)CheckContainer(*sfs, 50);
    } catch (const bidlark::Exception&) {
    }
  }
  repair(path);
  return 0;
}
