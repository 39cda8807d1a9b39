// The CRC-32 of the ZIP format (the reflected polynomial 0xEDB88320, the
// register starting and ending inverted), for the page's ZIP entries: the
// BMP is already in the module's memory, and the checksum runs there at
// the speed of compiled code, eight bytes a step ("slicing by eight": table
// t of the CRC of byte b followed by t zero bytes).
#include <cstddef>
#include <cstdint>

namespace {

struct CrcTables {
    std::uint32_t t[8][256];
};

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][b] = c;
    }
    for (int t = 1; t < 8; ++t)
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t previous = tables.t[t - 1][b];
            tables.t[t][b] = (previous >> 8) ^ tables.t[0][previous & 0xFF];
        }
    return tables;
}

constexpr CrcTables kCrc = makeCrcTables();

}  // namespace

extern "C" {

// The CRC-32 of count bytes at bytes, continuing from crc (0 for a start).
std::uint32_t raw2bmp_web_crc32(const void* bytes, std::size_t count, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t c = ~crc;
    for (; count >= 8; count -= 8, p += 8) {
        const std::uint32_t low = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        const std::uint32_t high = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        c = kCrc.t[7][low & 0xFF] ^ kCrc.t[6][(low >> 8) & 0xFF] ^ kCrc.t[5][(low >> 16) & 0xFF] ^
            kCrc.t[4][low >> 24] ^ kCrc.t[3][high & 0xFF] ^ kCrc.t[2][(high >> 8) & 0xFF] ^
            kCrc.t[1][(high >> 16) & 0xFF] ^ kCrc.t[0][high >> 24];
    }
    for (; count > 0; --count, ++p) c = (c >> 8) ^ kCrc.t[0][(c ^ *p) & 0xFF];
    return ~c;
}
}
