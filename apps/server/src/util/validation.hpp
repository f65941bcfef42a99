#pragma once
// Rules for what users and peers send. Each returns nullopt when the value is
// acceptable, otherwise the short Chinese message the client shows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::validate {

// Longest e-mail address a mail system accepts (RFC 5321 path limit).
inline constexpr std::size_t kMaxEmailBytes = 254;
// Minimum password length; the client's forms say the same.
inline constexpr std::size_t kMinPasswordChars = 8;
// argon2 would happily hash megabytes; nobody types more than this.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
// The handle rule shared with the client.
inline constexpr std::size_t kMinHandleChars = 6;
inline constexpr std::size_t kMaxHandleChars = 20;
// Nicknames are shown in narrow chips and member lists.
inline constexpr std::size_t kMaxDisplayNameChars = 32;
// Room and device ids travel in every URL and presence frame; keep them short.
inline constexpr std::size_t kMaxIdBytes = 128;
// Decoded avatar size: a square PNG of a few hundred pixels fits easily.
inline constexpr std::size_t kMaxAvatarBytes = 512 * 1024;
// Larger sides are not needed for a round avatar and would cost memory to draw.
inline constexpr std::uint32_t kMaxAvatarSide = 2048;
// Device labels are shown in a list of keys.
inline constexpr std::size_t kMaxDeviceLabelChars = 64;

std::optional<std::string> email(std::string_view value);
std::optional<std::string> password(std::string_view value);
std::optional<std::string> handle(std::string_view value);
std::optional<std::string> display_name(std::string_view value);
// A room or device id: 1..kMaxIdBytes of valid UTF-8 without control characters.
bool wire_id(std::string_view value);
// A device id taken without proof: a wire id that does not look like an account
// id ("usr_…"), the relay ("relay") or an agent host ("agent:…") in any letter case,
// compatibility form or confusable spelling that Unicode's data knows of, and holds
// no white space, control or invisible character that could make it look like
// another id.
bool anonymous_device_id(std::string_view value);
// Standard base64 of exactly 32 bytes (an Ed25519 public key).
bool ed25519_pubkey_b64(std::string_view value);
// A complete PNG: signature, IHDR first with sane dimensions, IEND last, chunk lengths consistent.
bool png(std::string_view bytes);

}  // namespace tessary::validate
