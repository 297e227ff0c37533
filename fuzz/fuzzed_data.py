"""The inverse of libFuzzer's FuzzedDataProvider, for seed scripts whose
target reads its input through one: calls made in the order the target
consumes the values give the bytes from which it reads exactly those values.

The provider takes numbers and booleans from the end of the input, the most
significant byte first, and strings from the front; a string ends at a
backslash followed by any byte but a backslash, and a backslash in it is
doubled."""
import struct

UINT64_MAX = (1 << 64) - 1


class FuzzedDataWriter:
    def __init__(self):
        self._front = bytearray()
        self._back = bytearray()  # in the order the provider takes the bytes

    def integral_in_range(self, low, high, value, size):
        """ConsumeIntegralInRange<T>(low, high) of a T of size bytes."""
        if not low <= value <= high:
            raise ValueError("%d is outside [%d, %d]" % (value, low, high))
        span = (high - low) & UINT64_MAX
        count = 0
        while count < size and (span >> (8 * count)) > 0:
            count += 1
        offset = value - low
        self._back += offset.to_bytes(count, "big") if count else b""

    def integral(self, value, size):
        """ConsumeIntegral<T>() of an unsigned T of size bytes."""
        self.integral_in_range(0, (1 << (8 * size)) - 1, value, size)

    def boolean(self, value):
        self.integral_in_range(0, 255, 1 if value else 0, 1)

    def probability(self, share):
        """ConsumeProbability<double>(): share in [0, 1]."""
        self.integral(int(round(share * UINT64_MAX)), 8)

    def floating_in_range(self, low, high, value):
        """ConsumeFloatingPointInRange<double>(low, high) of a range that
        fits a double."""
        self.probability((value - low) / (high - low))

    def double_bits(self, value):
        """A uint64 the target reinterprets as a double."""
        self.integral(struct.unpack("<Q", struct.pack("<d", value))[0], 8)

    def string(self, text, max_length):
        """ConsumeRandomLengthString(max_length)."""
        data = text.encode() if isinstance(text, str) else bytes(text)
        if len(data) > max_length:
            raise ValueError("string longer than its bound")
        self._front += data.replace(b"\\", b"\\\\")
        if len(data) < max_length:
            self._front += b"\\\n"

    def remaining(self, text):
        """ConsumeRemainingBytesAsString(): the last string taken."""
        self._front += text.encode() if isinstance(text, str) else bytes(text)

    def bytes(self):
        return bytes(self._front) + bytes(reversed(self._back))
