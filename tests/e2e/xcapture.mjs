// A picture of part of the X screen, as PNG bytes: the screen read with xwd, cut to a rectangle.
//
// WebDriver's own screenshot waits for a composited frame, which a view painting without GPU
// compositing never produces; reading the screen works in both modes and shows what a user sees.
import { execFileSync } from 'node:child_process';
import zlib from 'node:zlib';

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body) >>> 0);
  return Buffer.concat([length, body, crc]);
}

export function encodePng(width, height, rgb) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The RGB pixels of a 24- or 32-bit ZPixmap xwd dump.
export function decodeXwd(dump) {
  const field = (i) => dump.readUInt32BE(i * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] =
    [field(0), field(2), field(4), field(5), field(7), field(11), field(12), field(19)];
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`unexpected xwd dump: format ${format}, ${bitsPerPixel} bits per pixel`);
  }
  const shift = (mask) => 31 - Math.clz32(mask) - 7;
  const channel = (pixel, mask) => {
    const s = shift(mask);
    return (s >= 0 ? (pixel & mask) >>> s : (pixel & mask) << -s) & 0xff;
  };
  const start = headerSize + ncolors * 12;
  const bytes = bitsPerPixel / 8;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * bytes;
      let pixel = 0;
      for (let b = 0; b < bytes; b++) {
        pixel |= dump[at + b] << (8 * (byteOrder === 0 ? b : bytes - 1 - b));
      }
      pixel >>>= 0;
      const o = (y * width + x) * 3;
      rgb[o] = channel(pixel, redMask);
      rgb[o + 1] = channel(pixel, greenMask);
      rgb[o + 2] = channel(pixel, blueMask);
    }
  }
  return { width, height, rgb };
}

/** PNG of the screen rectangle {x, y, width, height}, clipped to the screen. */
export function captureRect(rect) {
  const screen = decodeXwd(execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 256 * 1024 * 1024 }));
  const x0 = Math.max(0, Math.round(rect.x));
  const y0 = Math.max(0, Math.round(rect.y));
  const width = Math.min(screen.width - x0, Math.round(rect.width));
  const height = Math.min(screen.height - y0, Math.round(rect.height));
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    screen.rgb.copy(rgb, y * width * 3, ((y0 + y) * screen.width + x0) * 3, ((y0 + y) * screen.width + x0 + width) * 3);
  }
  return encodePng(width, height, rgb);
}
