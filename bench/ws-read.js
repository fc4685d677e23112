// node ws-read.js URL: reads a WebSocket stream to its end and prints the bytes received.
// The reference reader for bench/ws-throughput, on the `ws` package that comes with
// node-media-server (third_party/, installed by scripts/install-deps).
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '../third_party/node-media-server/node_modules/ws'));

let bytes = 0;
const ws = new WebSocket(process.argv[2], { maxPayload: 17 * 1024 * 1024 });
ws.on('message', (data) => { bytes += data.length; });
ws.on('close', () => { console.log(bytes); });
ws.on('error', (e) => { console.error(e.message); process.exit(1); });
