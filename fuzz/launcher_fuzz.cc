// libFuzzer target: a launcher file as the packer's readers take it, the
// ELF and section headers (read_launcher_image, through LauncherFile), then
// list in both forms and verify. The input is the file's bytes; its seeds are
// real launchers cut down to the headers and the sections these readers use
// (make_reader_seeds.cc), so that mutations land where they matter.
//
// Checked, besides what the sanitizers report:
// - nothing but the packer's own errors (PackError and its kinds) comes out;
// - what LauncherFile accepts lies within the file: the attached data and
//   the index, an identity of its full length or none, the first target
//   spec the info section's;
// - what verify accepts, reading without checksums accepts too, with the
//   same totals;
// - no descriptor is left open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "format/format.h"
#include "pack/errors.h"
#include "pack/inspect.h"
#include "pack/listing.h"

namespace {

constexpr int kWatchedDescriptors = 24;

FILE* discard = nullptr;

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "launcher_fuzz: %s\n", message.c_str());
  abort();
}

uint64_t open_descriptors() {
  uint64_t open = 0;
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) open |= uint64_t{1} << fd;
  }
  return open;
}

class Nothing : public RecordVisitor {
 public:
  void begin(const Record&) override {}
};

bool same_totals(const StreamTotals& a, const StreamTotals& b) {
  return a.records == b.records && a.files == b.files && a.links == b.links && a.content_bytes == b.content_bytes &&
         a.stream_bytes == b.stream_bytes && a.attached_bytes == b.attached_bytes;
}

void check_image(const LauncherImage& image, uint64_t size) {
  if (image.attached_offset > size || image.attached_size > size - image.attached_offset)
    fail("the attached data lie beyond the file");
  if (image.index_readable && (image.index_offset > size || image.index_size > size - image.index_offset))
    fail("the index lies beyond the file");
  if (!image.identity.empty() && image.identity.size() != ATTACHED_DATA_IDENTITY_SIZE)
    fail("an identity of " + std::to_string(image.identity.size()) + " bytes");
  if (image.target_specs.empty() || image.target_specs.front() != image.target_text)
    fail("the target specs do not start with the info section's");
}

// Each reader on its own: one that fails must not keep the next from
// running on the same file.
void read_all(const std::string& path, uint64_t size) {
  std::optional<StreamTotals> listed;
  std::optional<StreamTotals> verified;
  try {
    LauncherFile launcher(path);
    check_image(launcher.image(), size);
    try {
      print_listing(launcher, false, discard);
      print_listing(launcher, true, discard);
      Nothing nothing;
      listed = launcher.read(nothing, false);
    } catch (const PackError&) {
    }
    try {
      verified = verify_launcher(launcher);
    } catch (const PackError&) {
    }
  } catch (const PackError&) {
    return;
  }
  if (verified && (!listed || !same_totals(*listed, *verified))) fail("verify accepts what list does not read alike");
}

}  // namespace

// Nothing these readers run may end the process.
extern "C" [[noreturn]] void vorlan_fuzz_exit(int status) { fail("exit with status " + std::to_string(status)); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  discard = fopen("/dev/null", "we");
  if (discard == nullptr) fail("cannot open /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t descriptors_before = open_descriptors();
  int fd = memfd_create("launcher", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  for (size_t done = 0; done < size;) {
    ssize_t written = write(fd, data + done, size - done);
    if (written <= 0) fail("cannot write the input");
    done += static_cast<size_t>(written);
  }
  read_all("/proc/self/fd/" + std::to_string(fd), size);
  close(fd);
  uint64_t leaked = open_descriptors() & ~descriptors_before;
  if (leaked != 0) fail("descriptors left open: mask " + std::to_string(leaked));
  return 0;
}
