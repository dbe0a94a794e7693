// @ts-check
// The tokens of chat webhooks' URLs, each on its own beside the URL (which
// its look holds whole): the path's segments after the webhook's marker
// that read as issued or look like a credential.
//   Discord      https://discord.com/api/webhooks/<id>/<token>
//   Slack        https://hooks.slack.com/services/T.../B.../<token>
//   Teams        https://x.webhook.office.com/webhookb2/<group>@<tenant>/IncomingWebhook/<hex>/<id>
//   Mattermost   https://chat.example.com/hooks/<token>
//   Rocket.Chat  https://chat.example.com/hooks/<id>/<token>
//   Telegram     https://api.telegram.org/bot<id>:<token>/sendMessage
// A segment that reads as written (an id of digits, a team's code,
// "IncomingWebhook", "sendMessage") is kept. Telegram's bot token is its
// "<id>:<token>" whole, and its token. (Google Chat's webhooks carry their
// key and token in the query, whose pairs are read as any query's.)

import { readsAsIssued } from '../issued-values.mjs';
import { looksLikeCredential } from '../secret-rule.mjs';

// The markers a webhook's secret segments follow.
const MARKERS = ['/webhooks/', '/webhook/', '/webhookb2/', '/hooks/', 'hooks.slack.com/services/', 'hooks.slack.com/workflows/', 'hooks.slack.com/triggers/'];
// Telegram's bot token follows this in a URL's path.
const BOT = '/bot';

/**
 * The tokens of each webhook URL in a value (see the top of this file),
 * each given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readWebhookUrls(value, hold) {
  if (!value.includes('/')) return;
  const judge = (/** @type {string} */ segment) => {
    if (segment !== '' && (readsAsIssued(segment) || looksLikeCredential(segment))) hold(segment);
  };
  for (const marker of MARKERS) {
    // Where the path read so far ends: a marker within it was read with it.
    let readTo = 0;
    for (let at = value.indexOf(marker); at >= 0; at = value.indexOf(marker, Math.max(at + 1, readTo))) {
      let k = at + marker.length;
      if (k < readTo) continue;
      // Each segment to "/", up to the path's end.
      for (let start = k; ; k++) {
        const c = k < value.length ? value.charCodeAt(k) : -1;
        if (c === 0x2f) {
          judge(value.slice(start, k));
          start = k + 1;
        } else if (c < 0 || endsPath(c)) {
          judge(value.slice(start, k));
          break;
        }
      }
      readTo = k;
    }
  }
  for (let at = value.indexOf(BOT); at >= 0; at = value.indexOf(BOT, at + BOT.length)) {
    let k = at + BOT.length;
    while (k < value.length && isDigit(value.charCodeAt(k))) k++;
    if (k === at + BOT.length || value.charCodeAt(k) !== 0x3a) continue;
    const tokenStart = ++k;
    while (k < value.length && isTokenChar(value.charCodeAt(k))) k++;
    const token = value.slice(tokenStart, k);
    if (token !== '' && (readsAsIssued(token) || looksLikeCredential(token))) {
      hold(value.slice(at + BOT.length, k));
      hold(token);
    }
  }
}

/**
 * @param {number} c
 * @returns {boolean} whether the character ends a URL's path: "?", "#",
 * white space, quotes, brackets, "," and ";"
 */
function endsPath(c) {
  return c <= 0x20 || c === 0x3f || c === 0x23 || c === 0x22 || c === 0x27 || c === 0x60 || c === 0x3c || c === 0x3e ||
    c === 0x28 || c === 0x29 || c === 0x5b || c === 0x5d || c === 0x7b || c === 0x7d || c === 0x2c || c === 0x3b || c === 0x5c;
}

/**
 * @param {number} c
 * @returns {boolean}
 */
function isDigit(c) {
  return c >= 0x30 && c <= 0x39;
}

/**
 * @param {number} c
 * @returns {boolean} a letter, a digit, "_" or "-"
 */
function isTokenChar(c) {
  return isDigit(c) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x2d;
}
