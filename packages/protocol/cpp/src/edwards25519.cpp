#include "edwards25519.hpp"

namespace tessary::protocol::detail {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// Little-endian encodings of the curve constants d = -121665/121666, 2d and sqrt(-1).
constexpr Bytes32 kD = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                        0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                        0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
constexpr Bytes32 kD2 = {0x59, 0xf1, 0xb2, 0x26, 0x94, 0x9b, 0xd6, 0xeb, 0x56, 0xb1, 0x83,
                         0x82, 0x9a, 0x14, 0xe0, 0x00, 0x30, 0xd1, 0xf3, 0xee, 0xf2, 0x80,
                         0x8e, 0x19, 0xe7, 0xfc, 0xdf, 0x56, 0xdc, 0xd9, 0x06, 0x24};
constexpr Bytes32 kSqrtM1 = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
                             0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
                             0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
// The group order L, little-endian.
constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The base point B: y = 4/5, x even.
constexpr Bytes32 kBase = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

u64 load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = r << 8 | p[i];
  return r;
}

// One carry pass. Inputs have limbs below 2^54 (sums and differences of carried values), so the
// wrap-around term 19 * (v4 >> 51) is small and every limb ends below 2^52.
Fe fe_carry(Fe a) {
  a.v[1] += a.v[0] >> 51;
  a.v[0] &= kMask51;
  a.v[2] += a.v[1] >> 51;
  a.v[1] &= kMask51;
  a.v[3] += a.v[2] >> 51;
  a.v[2] &= kMask51;
  a.v[4] += a.v[3] >> 51;
  a.v[3] &= kMask51;
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  return a;
}

// Reads 255 bits; bit 255 is ignored. The value may be p or more: the limbs hold it unreduced.
Fe fe_from_bytes(const std::uint8_t* s) {
  const u64 w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
  Fe r;
  r.v[0] = w0 & kMask51;
  r.v[1] = (w0 >> 51 | w1 << 13) & kMask51;
  r.v[2] = (w1 >> 38 | w2 << 26) & kMask51;
  r.v[3] = (w2 >> 25 | w3 << 39) & kMask51;
  r.v[4] = (w3 >> 12) & kMask51;
  return r;
}

// The canonical (fully reduced) little-endian encoding.
Bytes32 fe_to_bytes(const Fe& in) {
  const Fe a = fe_carry(in);
  // Gather the limbs into four 64-bit words; the value is below 2^256.
  std::array<u64, 4> w{};
  u128 acc = 0;
  int bits = 0, word = 0;
  for (int i = 0; i < 5; ++i) {
    acc += u128{a.v[i]} << bits;
    bits += 51;
    while (bits >= 64 && word < 4) {
      w[word++] = static_cast<u64>(acc);
      acc >>= 64;
      bits -= 64;
    }
  }
  if (word < 4) w[word] = static_cast<u64>(acc);
  // Subtract p = 2^255 - 19 while the value is at least p.
  constexpr std::array<u64, 4> kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL,
                                     0xffffffffffffffffULL, 0x7fffffffffffffffULL};
  for (int pass = 0; pass < 2; ++pass) {
    bool ge = true;
    for (int i = 3; i >= 0; --i) {
      if (w[i] != kP[i]) {
        ge = w[i] > kP[i];
        break;
      }
    }
    if (!ge) break;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 diff = u128{w[i]} - kP[i] - borrow;
      w[i] = static_cast<u64>(diff);
      borrow = static_cast<u64>(diff >> 64) & 1;
    }
  }
  Bytes32 out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

Fe fe_from_const(const Bytes32& b) { return fe_from_bytes(b.data()); }

Fe fe_zero() { return Fe{}; }
Fe fe_one() {
  Fe r;
  r.v[0] = 1;
  return r;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b computed as a + 4p - b so that no limb goes negative (carried limbs are below 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr u64 k4P0 = 0x1fffffffffffb4ULL, k4Pi = 0x1ffffffffffffcULL;
  Fe r;
  r.v[0] = a.v[0] + k4P0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4Pi - b.v[i];
  return fe_carry(r);
}

Fe fe_neg(const Fe& a) { return fe_sub(fe_zero(), a); }

Fe fe_mul(const Fe& a, const Fe& b) {
  const u64 b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  const auto m = [](u64 x, u64 y) { return u128{x} * y; };
  u128 r0 =
      m(a.v[0], b.v[0]) + m(a.v[1], b4_19) + m(a.v[2], b3_19) + m(a.v[3], b2_19) + m(a.v[4], b1_19);
  u128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4_19) + m(a.v[3], b3_19) +
            m(a.v[4], b2_19);
  u128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4_19) +
            m(a.v[4], b3_19);
  u128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) +
            m(a.v[4], b4_19);
  u128 r4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) +
            m(a.v[4], b.v[0]);
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = static_cast<u64>(r0) & kMask51;
  r.v[1] = static_cast<u64>(r1) & kMask51;
  r.v[2] = static_cast<u64>(r2) & kMask51;
  r.v[3] = static_cast<u64>(r3) & kMask51;
  r.v[4] = static_cast<u64>(r4) & kMask51;
  // r4 >> 51 is below 2^62, so the wrap-around term fits in 128 bits.
  const u128 top = (r4 >> 51) * 19 + r.v[0];
  r.v[0] = static_cast<u64>(top) & kMask51;
  r.v[1] += static_cast<u64>(top >> 51);  // below 2^51 + 2^15: carried enough
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^((p-5)/8) = z^(2^252 - 3), the exponent of the square-root-of-a-ratio step.
Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);                     // z^2
  Fe t1 = fe_mul(z, fe_sq_n(t0, 2));    // z^9
  t0 = fe_mul(t0, t1);                  // z^11
  t0 = fe_mul(t1, fe_sq(t0));           // z^31 = z^(2^5 - 1)
  t1 = fe_mul(fe_sq_n(t0, 5), t0);      // 2^10 - 1
  Fe t2 = fe_mul(fe_sq_n(t1, 10), t1);  // 2^20 - 1
  t2 = fe_mul(fe_sq_n(t2, 20), t2);     // 2^40 - 1
  t0 = fe_mul(fe_sq_n(t2, 10), t1);     // 2^50 - 1
  t1 = fe_mul(fe_sq_n(t0, 50), t0);     // 2^100 - 1
  t2 = fe_mul(fe_sq_n(t1, 100), t1);    // 2^200 - 1
  t0 = fe_mul(fe_sq_n(t2, 50), t0);     // 2^250 - 1
  return fe_mul(fe_sq_n(t0, 2), z);     // 2^252 - 3
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }
bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == Bytes32{}; }
bool fe_is_odd(const Fe& a) { return (fe_to_bytes(a)[0] & 1) != 0; }

}  // namespace

std::optional<Point> decode_point_zip215(std::span<const std::uint8_t, 32> bytes) {
  const bool sign = (bytes[31] & 0x80) != 0;
  const Fe y = fe_from_bytes(bytes.data());  // bit 255 is dropped, y may be unreduced
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, fe_one());
  const Fe v = fe_add(fe_mul(fe_from_const(kD), y2), fe_one());
  // x = sqrt(u/v) as u v^3 (u v^7)^((p-5)/8), then fixed up by sqrt(-1) when needed.
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const Fe vx2 = fe_mul(v, fe_sq(x));
  if (!fe_equal(vx2, u)) {
    if (!fe_equal(vx2, fe_neg(u))) return std::nullopt;
    x = fe_mul(x, fe_from_const(kSqrtM1));
  }
  // x = 0 with the sign bit set stays x = 0: ZIP 215 accepts that encoding.
  if (fe_is_odd(x) != sign) x = fe_neg(x);
  Point p{x, y, fe_one(), fe_mul(x, y)};
  return p;
}

Bytes32 encode_point(const Point& p) {
  // Inverse of Z by Fermat: z^(p-2) = z^(2^255 - 21) = (z^(2^252 - 3))^8 * z^3.
  const Fe z3 = fe_mul(fe_sq(p.z), p.z);
  const Fe inv = fe_mul(fe_sq_n(fe_pow22523(p.z), 3), z3);
  const Fe x = fe_mul(p.x, inv);
  const Fe y = fe_mul(p.y, inv);
  Bytes32 out = fe_to_bytes(y);
  if (fe_is_odd(x)) out[31] |= 0x80;
  return out;
}

Point point_identity() { return Point{fe_zero(), fe_one(), fe_one(), fe_zero()}; }

Point point_base() {
  static const Point base = *decode_point_zip215(kBase);
  return base;
}

// Unified addition (Hisil-Wong-Carter-Dawson, a = -1); complete on this curve, so it also serves
// points of small order and equal inputs.
Point point_add(const Point& p, const Point& q) {
  const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  static const Fe d2 = fe_from_const(kD2);
  const Fe c = fe_mul(fe_mul(p.t, d2), q.t);
  const Fe zz = fe_mul(p.z, q.z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point point_double(const Point& p) {
  const Fe a = fe_sq(p.x);
  const Fe b = fe_sq(p.y);
  const Fe zz = fe_sq(p.z);
  const Fe c = fe_add(zz, zz);
  const Fe h = fe_add(a, b);
  const Fe e = fe_sub(h, fe_sq(fe_add(p.x, p.y)));
  const Fe g = fe_sub(a, b);
  const Fe f = fe_add(c, g);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point point_negate(const Point& p) { return Point{fe_neg(p.x), p.y, p.z, fe_neg(p.t)}; }

Point point_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> scalar) {
  Point r = point_identity();
  for (int bit = 255; bit >= 0; --bit) {
    r = point_double(r);
    if ((scalar[bit / 8] >> (bit % 8)) & 1) r = point_add(r, p);
  }
  return r;
}

namespace {

// Multiples 0P..15P for four-bit windows.
using WindowTable = std::array<Point, 16>;

WindowTable window_table(const Point& p) {
  WindowTable t;
  t[0] = point_identity();
  t[1] = p;
  for (std::size_t i = 2; i < t.size(); ++i) t[i] = point_add(t[i - 1], p);
  return t;
}

unsigned nibble(std::span<const std::uint8_t, 32> scalar, int index) {
  return (scalar[index / 2] >> (4 * (index % 2))) & 0xf;
}

}  // namespace

Point point_double_scalar_mul(const Point& p, std::span<const std::uint8_t, 32> a, const Point& q,
                              std::span<const std::uint8_t, 32> b) {
  const WindowTable tp = window_table(p);
  const WindowTable tq = window_table(q);
  Point r = point_identity();
  for (int index = 63; index >= 0; --index) {
    if (index != 63) {
      for (int i = 0; i < 4; ++i) r = point_double(r);
    }
    if (const unsigned n = nibble(a, index)) r = point_add(r, tp[n]);
    if (const unsigned n = nibble(b, index)) r = point_add(r, tq[n]);
  }
  return r;
}

bool point_is_identity(const Point& p) { return fe_is_zero(p.x) && fe_equal(p.y, p.z); }

bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

}  // namespace tessary::protocol::detail
