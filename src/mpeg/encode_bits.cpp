// The encoder's bit writer and the coefficient codes it writes.
#include <new>

#include "mpeg/encode_internal.h"

namespace kadrix {
namespace mpegenc {

bool BitWriter::Init() {
    if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kCapacity]);
    return buffer_ != nullptr;
}

void BitWriter::Attach(std::vector<uint8_t>* out) {
    out_ = out;
    used_ = 0;
    drained_ = 0;
    acc_ = 0;
    pending_ = 0;
    failed_ = false;
}

bool BitWriter::Finish() {
    while (pending_ >= 8) {
        pending_ -= 8;
        if (used_ == kCapacity) Drain();
        buffer_[used_++] = static_cast<uint8_t>(acc_ >> pending_);
    }
    Drain();
    return !failed_;
}

void BitWriter::Drain() {
    try {
        out_->insert(out_->end(), buffer_.get(), buffer_.get() + used_);
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
    drained_ += static_cast<long long>(used_);
    used_ = 0;
}

LevelCodeTable::LevelCodeTable() {
    for (int run = 0; run < 64; ++run)
        for (int level = -kDirectLevel; level <= kDirectLevel; ++level)
            code[run][level + kDirectLevel] = (EscapedLevel(run, level) << 8) | (kEscapedBits + 8);
    for (const mpeg1::CoefficientCode& c : mpeg1::kCoefficientCodes)
        for (uint32_t negative = 0; negative < 2; ++negative) {
            const uint32_t bits = (static_cast<uint32_t>(c.vlc.code) << 1) | negative;
            code[c.run][kDirectLevel + (negative ? -c.level : c.level)] = (bits << 8) | (c.vlc.length + 1u);
        }
}

const LevelCodeTable kLevelCodes;

}  // namespace mpegenc
}  // namespace kadrix
