#include "jobfiles/plate_stream.h"

#include <re2/re2.h>
#include <algorithm>
#include <limits>

namespace vigla {
namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kDescriptorBytes = 12;  // checksum and both sizes, after an optional signature
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kEncrypted = 1 << 0;
constexpr uint16_t kDataDescriptor = 1 << 3;

uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t U32(const std::string& b, size_t at) { return uint32_t{U16(b, at)} | uint32_t{U16(b, at + 2)} << 16; }

bool IsPlateEntry(std::string_view name, int64_t plate) {
  if (plate > 0) return name == "Metadata/plate_" + std::to_string(plate) + ".gcode";
  static const RE2 kPlate(R"(Metadata/plate_\d+\.gcode)");
  return RE2::FullMatch(name, kPlate);
}

}  // namespace

PlateStreamer::PlateStreamer(int64_t plate) : plate_(plate), want_(kLocalHeaderBytes) {}

PlateStreamer::~PlateStreamer() {
  if (inflate_ready_) inflateEnd(&zs_);
}

void PlateStreamer::Feed(std::string_view bytes) {
  while (!bytes.empty() && step_ != Step::kDone) {
    switch (step_) {
      case Step::kHeader:
      case Step::kNames:
      case Step::kDescriptor: {
        const size_t take = std::min(want_, bytes.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        want_ -= take;
        if (want_ > 0) break;
        if (step_ == Step::kHeader) {
          Header();
        } else if (step_ == Step::kNames) {
          Names();
        } else {
          Descriptor();
        }
        break;
      }
      case Step::kSkip: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) NextHeader();
        break;
      }
      case Step::kData: {
        const size_t used = Data(bytes);
        // Data that makes no progress cannot be followed.
        if (used == 0 && step_ == Step::kData) step_ = Step::kDone;
        bytes.remove_prefix(used);
        break;
      }
      case Step::kDone:
        break;
    }
  }
}

void PlateStreamer::EntryChecked() {
  if (target_) {
    entry_.stats = parser_.Finish(true);
    result_ = std::move(entry_);
    step_ = Step::kDone;
    return;
  }
  NextHeader();
}

void PlateStreamer::NextHeader() {
  step_ = Step::kHeader;
  want_ = kLocalHeaderBytes;
  head_.clear();
}

void PlateStreamer::Header() {
  // Past the last entry (the directory) or not an archive: nothing more.
  if (U32(head_, 0) != kLocalHeader) {
    step_ = Step::kDone;
    return;
  }
  const uint16_t flags = U16(head_, 6);
  method_ = U16(head_, 8);
  descriptor_ = (flags & kDataDescriptor) != 0;
  entry_.crc = U32(head_, 14);
  entry_.compressed = U32(head_, 18);
  entry_.size = U32(head_, 22);
  name_bytes_ = U16(head_, 26);
  const uint16_t extra_bytes = U16(head_, 28);
  // ZIP64 sizes, encryption, and data of unknown length in another method
  // cannot be followed.
  if ((flags & kEncrypted) != 0 || entry_.compressed == 0xFFFFFFFF || entry_.size > kMaxPlateGcodeBytes ||
      (descriptor_ && method_ != kDeflated && method_ != kStored)) {
    step_ = Step::kDone;
    return;
  }
  head_.clear();
  want_ = size_t{name_bytes_} + extra_bytes;
  step_ = Step::kNames;
  if (want_ == 0) Names();
}

void PlateStreamer::Names() {
  entry_.name = head_.substr(0, name_bytes_);
  head_.clear();
  target_ = result_ == std::nullopt && IsPlateEntry(entry_.name, plate_);
  crc_ = 0;
  in_ = 0;
  out_ = 0;
  inflate_ended_ = false;
  tail_.clear();
  left_ = descriptor_ ? std::numeric_limits<uint64_t>::max() : entry_.compressed;
  if (!target_ && !descriptor_) {
    step_ = Step::kSkip;
    if (left_ == 0) NextHeader();
    return;
  }
  if (target_ && method_ != kStored && method_ != kDeflated) {
    step_ = Step::kDone;
    return;
  }
  if (method_ == kDeflated) {
    const int rc = inflate_ready_ ? inflateReset(&zs_) : inflateInit2(&zs_, -MAX_WBITS);
    if (rc != Z_OK) {
      step_ = Step::kDone;
      return;
    }
    inflate_ready_ = true;
  }
  if (target_) parser_ = GcodeParser();
  step_ = Step::kData;
  if (left_ == 0) EntryEnded();
}

size_t PlateStreamer::Data(std::string_view bytes) {
  if (method_ == kStored && descriptor_) return ScanStored(bytes);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
  size_t used = take;
  if (method_ == kStored) {
    Output(bytes.substr(0, take));
  } else {
    // Until the input is used up and the output no longer fills the buffer.
    char out[64 * 1024];
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(take);
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      Output(std::string_view(out, sizeof out - zs_.avail_out));
      if (rc == Z_STREAM_END) {
        inflate_ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        break;  // no progress without more input
      } else if (rc != Z_OK) {
        step_ = Step::kDone;  // damaged data: the pass after the download decides
        return take;
      }
    } while ((zs_.avail_in > 0 || zs_.avail_out == 0) && !inflate_ended_);
    used = take - zs_.avail_in;
  }
  in_ += used;
  if (left_ != std::numeric_limits<uint64_t>::max()) left_ -= used;
  if (left_ == 0 || inflate_ended_) EntryEnded();
  return used;
}

size_t PlateStreamer::ScanStored(std::string_view bytes) {
  constexpr size_t kWithSignature = 4 + kDescriptorBytes;
  const size_t held = tail_.size();
  std::string data = tail_ + std::string(bytes);
  uint32_t crc = crc_;
  size_t counted = 0;  // bytes of data whose checksum crc holds
  for (size_t at = data.find("PK\x07\x08"); at != std::string::npos && at + kWithSignature <= data.size();
       at = data.find("PK\x07\x08", at + 1)) {
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data() + counted), static_cast<uInt>(at - counted)));
    counted = at;
    const uint64_t size = out_ + at;
    if (U32(data, at + 4) == crc && U32(data, at + 8) == size && U32(data, at + 12) == size) {
      Output(std::string_view(data.data(), at));
      in_ = out_;
      tail_.clear();
      head_ = data.substr(at + 4, kDescriptorBytes);
      Descriptor();
      return at + kWithSignature - held;
    }
  }
  // Keep what may begin a descriptor; the rest is data.
  const size_t keep = std::min(data.size(), kWithSignature - 1);
  Output(std::string_view(data.data(), data.size() - keep));
  tail_ = data.substr(data.size() - keep);
  return bytes.size();
}

void PlateStreamer::Output(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > kMaxPlateGcodeBytes - out_) {
    step_ = Step::kDone;
    target_ = false;
    return;
  }
  crc_ =
      static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  out_ += bytes.size();
  if (target_) parser_.Feed(bytes);
}

void PlateStreamer::EntryEnded() {
  if (method_ == kDeflated && !inflate_ended_) {
    step_ = Step::kDone;  // the declared size ended inside the deflated data
    return;
  }
  if (descriptor_) {
    step_ = Step::kDescriptor;
    want_ = kDescriptorBytes;
    head_.clear();
    return;
  }
  if (in_ != entry_.compressed || out_ != entry_.size || crc_ != entry_.crc) {
    step_ = Step::kDone;
    return;
  }
  EntryChecked();
}

void PlateStreamer::Descriptor() {
  // An optional signature comes first: then four more bytes to read.
  if (head_.size() == kDescriptorBytes && U32(head_, 0) == kDescriptorSignature) {
    want_ = 4;
    return;
  }
  const size_t at = head_.size() - kDescriptorBytes;
  if (U32(head_, at) != crc_ || U32(head_, at + 4) != in_ || U32(head_, at + 8) != out_) {
    step_ = Step::kDone;
    return;
  }
  entry_.crc = crc_;
  entry_.compressed = in_;
  entry_.size = out_;
  EntryChecked();
}

std::optional<StreamedPlate> PlateStreamer::Take() && { return std::move(result_); }

}  // namespace vigla
