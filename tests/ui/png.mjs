// Minimal PNG reader for the tests: chunk list and 8-bit RGB/RGBA pixels
// (non-interlaced), enough for screenshots and our own artwork.
import { inflateSync } from 'node:zlib';

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

export function chunks(buf) {
  if (!buf.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG');
  const out = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    out.push({ type: buf.toString('latin1', at + 4, at + 8), data: buf.subarray(at + 8, at + 8 + len) });
    at += 12 + len;
  }
  return out;
}

export function header(buf) {
  const ihdr = chunks(buf).find((c) => c.type === 'IHDR').data;
  return {
    width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), bitDepth: ihdr[8],
    colourType: ihdr[9], interlace: ihdr[12],
  };
}

function paeth(a, b, c) {
  const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Returns {width, height, pixel(x, y) -> [r, g, b]}.
export function decode(buf) {
  const h = header(buf);
  if (h.bitDepth !== 8 || h.interlace !== 0 || (h.colourType !== 2 && h.colourType !== 6)) {
    throw new Error(`unsupported PNG ${JSON.stringify(h)}`);
  }
  const bpp = h.colourType === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(chunks(buf).filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const stride = h.width * bpp;
  const px = Buffer.alloc(stride * h.height);
  for (let y = 0; y < h.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? px[y * stride + i - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? px[(y - 1) * stride + i - bpp] : 0;
      const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (pred === undefined) throw new Error(`bad filter ${filter}`);
      px[y * stride + i] = (line[i] + pred) & 0xff;
    }
  }
  return {
    width: h.width, height: h.height,
    pixel(x, y) { const o = y * stride + x * bpp; return [px[o], px[o + 1], px[o + 2]]; },
  };
}
