#pragma once

// Arithmetic on the Ed25519 curve for signature verification under ZIP 215 rules. Every input is
// public (key, signature, message), so the code is plain variable-time arithmetic written for
// clarity; signing, which touches secrets, stays with libsodium.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessary::protocol::detail {

// An element of GF(2^255 - 19) in five 51-bit limbs. Every operation returns carried limbs
// (each below 2^52), which keeps the products of `mul` inside 128 bits.
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

// A point in extended twisted Edwards coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  Fe x, y, z, t;
};

using Bytes32 = std::array<std::uint8_t, 32>;

// Decodes a point as ZIP 215 does: the y coordinate may be unreduced (any value below 2^255) and
// x = 0 with the sign bit set is accepted. Fails only when no x exists for y (not on the curve).
std::optional<Point> decode_point_zip215(std::span<const std::uint8_t, 32> bytes);

// Canonical encoding of a point.
Bytes32 encode_point(const Point& p);

Point point_identity();
Point point_base();
Point point_add(const Point& a, const Point& b);
Point point_double(const Point& a);
Point point_negate(const Point& a);
// [s]P for a 256-bit little-endian scalar.
Point point_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> scalar);
// [a]P + [b]Q in one pass of doublings.
Point point_double_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> a, const Point& q,
                              std::span<const std::uint8_t, 32> b);
bool point_is_identity(const Point& p);

// True when the little-endian integer is below the group order L = 2^252 + 2774...493.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s);

}  // namespace tessary::protocol::detail
