#pragma once
// ICC profiles through Little CMS 2: conversion to sRGB, description text, JPEG-embedded profiles.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvelo::engine {

// The ICC header's size; shorter profile data is never opened.
inline constexpr size_t kIccHeaderBytes = 128;

// Converts RGBA8 pixels in place from `profile` to sRGB (perceptual); alpha is kept. The pixel count
// comes from the slice length; a profile that cannot be used leaves the pixels unchanged.
void apply_icc_transform(std::span<uint8_t> rgba, uint32_t width, uint32_t height, std::span<const uint8_t> profile);
void apply_icc_to_srgb(uint8_t* rgba, size_t pixel_count, std::span<const uint8_t> profile);

// The profile's description as plain ASCII (other characters dropped); empty when it cannot be read.
std::string icc_profile_description(std::span<const uint8_t> profile);

// The profile carried in a JPEG's APP2 "ICC_PROFILE" chunks, joined in sequence order; empty when
// there is none or a chunk is missing.
std::vector<uint8_t> extract_icc_from_jpeg(std::span<const uint8_t> jpeg);
// The same from a JPEG file of `size` bytes open for reading, read by offset up to the first scan:
// only the profile's chunks are kept (at most 255 segments), never the whole file.
std::vector<uint8_t> extract_icc_from_jpeg_file(int fd, uint64_t size);

}  // namespace orvelo::engine
