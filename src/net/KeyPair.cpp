/*
 * Implements a small RSA scheme on OpenSSL big numbers, plus XOR helpers. GenerateKeys builds a
 * 16-byte modulus from two 64-bit primes and a random 17-bit prime exponent. It writes each key as
 * text: the little-endian hex of the modulus, '#', then the little-endian hex of the exponent.
 * EncryptString and DecryptString read that text back through ReadKeyNumber, pad each 5-byte piece
 * of data into a 16-byte block, raise it to the key's exponent and carry the result as Base64.
 * XORBuffer applies a repeating key at any offset of a longer stream, so a stream can be processed
 * in separate buffers.
 */
#include "net/KeyPair.h"

#include "base/TextUtils.h"

#include <QStringList>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include <memory>

namespace {

// GenerateKeys accepts a modulus only when it has exactly this many bytes.
constexpr int ModulusBytes = 16;
// Every cipher block has this size before and after exponentiation, so each block holds a number
// below 2^128.
constexpr int BlockSize = 16;
// Data bytes per block. They are followed by a zero separator, random filler up to byte 13, the
// type byte 0x02 at byte 14, and a zero at byte 15.
constexpr int PieceSize = 5;
// ReadKeyNumber stops after this many bytes, so a key number read from text never exceeds the
// modulus width.
constexpr int MaxKeyBytes = 16;
// Two 64-bit primes with their top two bits set multiply to at least (3·2^62)^2 = 1.125·2^127,
// which is a 16-byte number.
constexpr int PrimeBits = 64;
// The exponent is a random prime with its top two bits set and the bottom bit odd, so it lies
// between 98305 and 131071.
constexpr int ExponentBits = 17;
constexpr int PrimalityRounds = 20;

// BN_clear_free wipes the number's memory as it frees it, so private exponents do not remain in
// freed memory.
struct TBnDeleter {
    void operator()(BIGNUM* aBn) const { BN_clear_free(aBn); }
};
struct TCtxDeleter {
    void operator()(BN_CTX* aCtx) const { BN_CTX_free(aCtx); }
};
using TBn = std::unique_ptr<BIGNUM, TBnDeleter>;
using TCtx = std::unique_ptr<BN_CTX, TCtxDeleter>;

TBn NewBn()
{
    TBn bn(BN_new());
    if (!bn)
        throw ERSAError(QStringLiteral("Out of memory"));
    return bn;
}

// OpenSSL big-number calls return 1 on success. Any other result becomes an ERSAError, so callers
// need not check return values.
void Check(int aResult)
{
    if (aResult != 1)
        throw ERSAError(QStringLiteral("Big number operation failed"));
}

// The first byte is the least significant. Empty input gives zero.
TBn FromLittleEndian(const QByteArray& aBytes)
{
    TBn bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(aBytes.constData()), int(aBytes.size()), nullptr));
    if (!bn)
        throw ERSAError(QStringLiteral("Out of memory"));
    return bn;
}

// Little-endian bytes without high zero bytes.
QByteArray ToLittleEndian(const BIGNUM* aBn)
{
    // BN_num_bytes is 0 for zero, so zero gives an empty array and therefore an empty hex string.
    QByteArray out(BN_num_bytes(aBn), '\0');
    if (!out.isEmpty())
        BN_bn2lebinpad(aBn, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
    return out;
}

// Writes exactly aLength bytes, zero-filled above the number. A number wider than aLength makes
// BN_bn2lebinpad return -1, which raises an error.
QByteArray ToLittleEndianPadded(const BIGNUM* aBn, int aLength)
{
    QByteArray out(aLength, '\0');
    if (BN_bn2lebinpad(aBn, reinterpret_cast<unsigned char*>(out.data()), aLength) < 0)
        throw ERSAError(QStringLiteral("RSA encoding error: number too large for block"));
    return out;
}

// Upper-case hex of the little-endian bytes, so 0x0102 gives "0201".
QString HexLittleEndian(const BIGNUM* aBn)
{
    return QString::fromLatin1(ToLittleEndian(aBn).toHex().toUpper());
}

// Miller-Rabin with aRounds random bases.
bool IsProbablePrime(const BIGNUM* aN, int aRounds, BN_CTX* aCtx)
{
    // Trial division runs first: a number equal to one of these primes is prime, and one divisible
    // by any of them is not. Anything that passes is odd and at least 101, so the base range below
    // is never empty.
    static const unsigned SmallPrimes[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
    if (BN_is_word(aN, 2))
        return true;
    if (BN_cmp(aN, BN_value_one()) <= 0 || !BN_is_odd(aN))
        return false;
    for (unsigned p : SmallPrimes) {
        if (BN_is_word(aN, p))
            return true;
        if (BN_mod_word(aN, p) == 0)
            return false;
    }
    TBn nMinus1 = NewBn(), d = NewBn(), a = NewBn(), x = NewBn(), range = NewBn();
    Check(BN_sub(nMinus1.get(), aN, BN_value_one()) ? 1 : 0);
    int s = 0;
    // Writes n-1 as 2^s·d with d odd, where s counts the low zero bits. For example, n = 101 gives
    // n-1 = 100 = 2^2·25, so s = 2 and d = 25.
    while (!BN_is_bit_set(nMinus1.get(), s))
        ++s;
    Check(BN_rshift(d.get(), nMinus1.get(), s));
    // Bases from 2 to n-2.
    Check(BN_sub(range.get(), nMinus1.get(), BN_value_one()) ? 1 : 0);
    // range becomes n-3. A random value below it plus 2 gives a base from 2 to n-2.
    Check(BN_sub_word(range.get(), 1));
    for (int round = 0; round < aRounds; ++round) {
        Check(BN_priv_rand_range(a.get(), range.get()));
        Check(BN_add_word(a.get(), 2));
        Check(BN_mod_exp(x.get(), a.get(), d.get(), aN, aCtx));
        // A result of 1 or n-1 is no evidence against primality for this base. Otherwise, one of
        // the next s-1 squarings must reach n-1, or this base proves n composite.
        if (BN_is_one(x.get()) || BN_cmp(x.get(), nMinus1.get()) == 0)
            continue;
        bool witness = true;
        for (int r = 1; r < s; ++r) {
            Check(BN_mod_sqr(x.get(), x.get(), aN, aCtx));
            if (BN_cmp(x.get(), nMinus1.get()) == 0) {
                witness = false;
                break;
            }
        }
        if (witness)
            return false;
    }
    return true;
}

// A random prime of exactly aBits bits (top two bits set, so that two of
// them multiply to a full-size modulus).
TBn RandomPrime(int aBits, BN_CTX* aCtx)
{
    TBn candidate = NewBn();
    for (;;) {
        // BN_RAND_BOTTOM_ODD makes every candidate odd. The loop draws again until a candidate
        // passes the test.
        Check(BN_priv_rand(candidate.get(), aBits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD));
        if (IsProbablePrime(candidate.get(), PrimalityRounds, aCtx))
            return candidate;
    }
}

// Returns the value of one hex digit in either case, or -1 so that ReadKeyNumber can skip other
// characters.
int HexValue(QChar aCh)
{
    const char16_t c = aCh.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

struct TKey {
    TBn Modulus;
    TBn Exponent;
};

// Part 0 of the key text is the modulus and part 1 the exponent, which is e for a public key and d
// for a private one.
TKey ReadKey(const QString& aKeyText)
{
    return {FromLittleEndian(ReadKeyNumber(aKeyText, 0)), FromLittleEndian(ReadKeyNumber(aKeyText, 1))};
}

TBn PowMod(const BIGNUM* aBase, const TKey& aKey, BN_CTX* aCtx)
{
    // An empty or malformed modulus reads as zero, which BN_mod_exp cannot use. It is reported as
    // an invalid key instead.
    if (BN_is_zero(aKey.Modulus.get()))
        throw ERSAError(QStringLiteral("RSA error: invalid key"));
    TBn result = NewBn();
    Check(BN_mod_exp(result.get(), aBase, aKey.Exponent.get(), aKey.Modulus.get(), aCtx));
    return result;
}

TCtx NewCtx()
{
    TCtx ctx(BN_CTX_new());
    if (!ctx)
        throw ERSAError(QStringLiteral("Out of memory"));
    return ctx;
}

} // namespace

// Produces key text in the same form GenerateKeys writes. High zero bytes drop out, so the modulus
// bytes {0x01, 0x02, 0x00} give "0102".
QString MakeKeyText(const QByteArray& aModulus, const QByteArray& aExponent)
{
    TBn n = FromLittleEndian(aModulus);
    TBn e = FromLittleEndian(aExponent);
    return HexLittleEndian(n.get()) + QLatin1Char('#') + HexLittleEndian(e.get());
}

QByteArray ReadKeyNumber(const QString& aKeyText, int aPart)
{
    // Pairs hex digits into bytes, first digit high, and ignores any other characters. A lone last
    // digit is dropped, and reading stops at 16 bytes. For example, "0A-1b" gives the bytes 0x0A
    // and 0x1B.
    const QString part = GetParam(aKeyText, QLatin1Char('#'), aPart);
    QByteArray bytes;
    int high = -1;
    for (QChar ch : part) {
        const int v = HexValue(ch);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
            continue;
        }
        if (bytes.size() == MaxKeyBytes)
            break;
        bytes.append(char(high * 16 + v));
        high = -1;
    }
    return bytes;
}

bool GenerateKeys(QString& PubKey, QString& PrivKey)
{
    PubKey.clear();
    PrivKey.clear();
    // Both keys were cleared just above. Any exception during generation is caught below and makes
    // the function return false.
    try {
        TCtx ctx = NewCtx();
        TBn n = NewBn(), phi = NewBn(), p1 = NewBn(), q1 = NewBn(), d = NewBn();
        for (;;) {
            TBn p = RandomPrime(PrimeBits, ctx.get());
            TBn q = RandomPrime(PrimeBits, ctx.get());
            // Equal primes would make n a square, for which phi is not (p-1)(q-1).
            if (BN_cmp(p.get(), q.get()) == 0)
                continue;
            Check(BN_mul(n.get(), p.get(), q.get(), ctx.get()));
            Check(BN_sub(p1.get(), p.get(), BN_value_one()));
            Check(BN_sub(q1.get(), q.get(), BN_value_one()));
            Check(BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()));
            TBn e = RandomPrime(ExponentBits, ctx.get());
            // Since e is prime, it has no inverse only when it divides phi. BN_mod_inverse then
            // fails and leaves an entry on OpenSSL's error queue, which is cleared before new
            // primes are drawn.
            if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) {
                ERR_clear_error(); // no inverse: start again
                continue;
            }
            if (BN_num_bytes(n.get()) != ModulusBytes)
                continue;
            // Both keys share the modulus; the public key carries e and the private key carries d.
            PubKey = HexLittleEndian(n.get()) + QLatin1Char('#') + HexLittleEndian(e.get());
            PrivKey = HexLittleEndian(n.get()) + QLatin1Char('#') + HexLittleEndian(d.get());
            return true;
        }
    } catch (...) {
        return false;
    }
}

// Returns field aParam (counting from 0) of aStr after TrimBlanks, split at aSeparator. A negative
// or too-large index gives an empty string; for example, "AB#CD" with '#' and index 1 gives "CD".
QString GetParam(const QString& aStr, QChar aSeparator, int aParam)
{
    if (aParam < 0)
        return {};
    const QStringList parts = TrimBlanks(aStr).split(aSeparator);
    return aParam < parts.size() ? parts[aParam] : QString();
}

QByteArray EncryptString(const QByteArray& aInString, const QString& aPublicKey)
{
    TCtx ctx = NewCtx();
    const TKey key = ReadKey(aPublicKey);
    QByteArray out;
    qsizetype pos = 0;
    // Because this is a do-while loop, empty input still produces one block with no data bytes.
    do {
        const QByteArray piece = aInString.mid(pos, PieceSize);
        pos += PieceSize;
        if (piece.size() > PieceSize)
            throw ERSAError(QStringLiteral("RSA encoding error: too much data for block"));
        unsigned char block[BlockSize];
        const int k = int(piece.size());
        std::memcpy(block, piece.constData(), size_t(k));
        // This zero separator follows the data. DecryptString finds it by searching down from the
        // top, which works because the filler above it never contains a zero.
        block[k] = 0x00;
        // Fills bytes k+1 to 13 with random values from 1 to 253. With 5 data bytes that is 8
        // filler bytes; with 1 data byte it is 12.
        for (int i = k + 1; i <= 13; ++i) {
            unsigned char r = 0;
            do {
                if (RAND_bytes(&r, 1) != 1)
                    throw ERSAError(QStringLiteral("RSA encoding error: no random data"));
            } while (r == 0 || r > 253);
            block[i] = r;
        }
        // Byte 15 stays zero, so the block read as a little-endian number is below 2^120 and
        // therefore below any 16-byte modulus.
        block[14] = 0x02;
        block[15] = 0x00;
        TBn m(BN_lebin2bn(block, BlockSize, nullptr));
        if (!m)
            throw ERSAError(QStringLiteral("Out of memory"));
        TBn c = PowMod(m.get(), key, ctx.get());
        // Every cipher block is padded to 16 bytes, so DecryptString can cut the decoded data at
        // fixed steps. For example, 11 input bytes give 3 blocks, 48 bytes, and 64 Base64
        // characters.
        out += ToLittleEndianPadded(c.get(), BlockSize);
    } while (pos < aInString.size());
    return out.toBase64();
}

QByteArray DecryptString(const QByteArray& aInString, const QString& aPrivKey)
{
    TCtx ctx = NewCtx();
    const TKey key = ReadKey(aPrivKey);
    const QByteArray raw = QByteArray::fromBase64(aInString);
    QByteArray out;
    qsizetype pos = 0;
    do {
        const QByteArray block = raw.mid(pos, BlockSize);
        pos += BlockSize;
        // Only the last block keeps its true length; every earlier block carries exactly 5 data
        // bytes.
        const bool last = pos >= raw.size();
        TBn c = FromLittleEndian(block);
        TBn mBn = PowMod(c.get(), key, ctx.get());
        // ToLittleEndian drops the zero top byte, so a block made by EncryptString decodes to 15
        // bytes ending in the type byte 0x02.
        const QByteArray m = ToLittleEndian(mBn.get());
        if (m.size() < 11)
            throw ERSAError(QStringLiteral("RSA decoding error: Block too small"));
        if (m.size() > 128)
            throw ERSAError(QStringLiteral("RSA decoding error: Block too large"));
        const unsigned char type = static_cast<unsigned char>(m.back());
        if (type != 0x01 && type != 0x02)
            throw ERSAError(QStringLiteral("RSA decoding error: Invalid block type"));
        // The search starts just below the type byte. The first zero it meets is the separator,
        // because filler bytes are never zero, while data bytes below the separator may be zero.
        const qsizetype zero = m.lastIndexOf('\0', m.size() - 2);
        if (zero < 0)
            throw ERSAError(QStringLiteral("RSA decoding error: Invalid block format"));
        QByteArray piece = m.left(zero);
        // Earlier pieces are cut or zero-padded to exactly 5 bytes, matching the piece size used
        // when encrypting.
        if (!last) {
            piece.truncate(PieceSize);
            piece.append(QByteArray(PieceSize - piece.size(), '\0'));
        }
        out += piece;
    } while (pos < raw.size());
    return out;
}

// aBufPos is the buffer's offset within the whole keyed stream, so byte i is XORed with key byte
// (aBufPos+i) mod aKeySize; a negative offset is wrapped into range. For example, with a 64-byte
// key, offset 100 and length 200: 28 bytes bring the position to the start of the key, two whole
// runs of 64 follow, and 44 bytes remain for the tail loop.
void XORBuffer(char* aBuffer, int64_t aBufLen, int64_t aBufPos, int aKeySize, const char* aKey)
{
    if (aKeySize <= 0)
        throw Exception(QStringLiteral("Division by zero"));
    int64_t j = aBufPos % aKeySize;
    if (j < 0)
        j += aKeySize;
    int64_t i = 0;
    // Up to the next start of the key.
    for (; j != 0 && i < aBufLen; ++i) {
        aBuffer[i] = char(aBuffer[i] ^ aKey[j]);
        if (++j == aKeySize)
            j = 0;
    }
    // Whole runs of the key; eight bytes at a time when the key allows it
    // (downloaded files are decoded with a 64-byte key through this loop).
    if (aKeySize % 8 == 0) {
        // Copying through memcpy into 64-bit words avoids unaligned access. j is 0 on entry, and
        // whole runs leave it at 0 for the tail loop.
        for (; i + aKeySize <= aBufLen; i += aKeySize) {
            for (int k = 0; k < aKeySize; k += 8) {
                uint64_t data;
                uint64_t key;
                std::memcpy(&data, aBuffer + i + k, 8);
                std::memcpy(&key, aKey + k, 8);
                data ^= key;
                std::memcpy(aBuffer + i + k, &data, 8);
            }
        }
    }
    // This tail loop handles the remainder, or everything after the first loop when aKeySize is
    // not a multiple of 8.
    for (; i < aBufLen; ++i) {
        aBuffer[i] = char(aBuffer[i] ^ aKey[j]);
        if (++j == aKeySize)
            j = 0;
    }
}

QByteArray XORString(const QByteArray& aS, const QByteArray& aKey)
{
    // An empty key makes XORBuffer raise its division-by-zero error.
    QByteArray result = aS;
    // Gives result its own buffer before writing through data(), so aS is left unchanged.
    result.detach();
    XORBuffer(result.data(), result.size(), 0, int(aKey.size()), aKey.constData());
    return result;
}

namespace KeyPairModule {

void Start()
{
    // Seeds itself from the system on first use; a source that cannot be
    // seeded makes key generation fail, which the log-in reports.
    RAND_status();
}

void Stop() {}

} // namespace KeyPairModule
