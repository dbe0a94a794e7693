// @ts-check
// A resource's blob: the text its Base64 value holds, when that is UTF-8.

const UTF8 = new TextDecoder('utf-8', { fatal: true });

// The text of a Base64 value when it is UTF-8 text, else null.
/**
 * @param {string} blob
 * @returns {string | null}
 */
export function blobText(blob) {
  const bytes = Buffer.from(blob, 'base64');
  if (bytes.length === 0) return null;
  try {
    return UTF8.decode(bytes);
  } catch {
    return null;
  }
}
