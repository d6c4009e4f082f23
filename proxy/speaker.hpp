// The reference speaker the clone form carries to a cloning model: a saved bfloat16 tensor of
// 1,024 values (a speaker embedding) in the zip archive torch.save writes. It is proxy/assets/speaker.pt,
// made by scripts/make_speaker.py and compiled in at configure time.
#pragma once

#include <string_view>

namespace relay {

// The archive's 3,625 bytes, in static storage.
std::string_view defaultSpeaker();

}  // namespace relay
