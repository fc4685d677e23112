// node nms-start.js RTMP_PORT [HTTP_PORT]
// Runs node-media-server (third_party/node-media-server, installed by scripts/install-deps)
// on 127.0.0.1 until killed: RTMP on RTMP_PORT and, when HTTP_PORT is given, HTTP-FLV and
// WebSocket-FLV out on HTTP_PORT (/live/NAME.flv). node-media-server 2.x listens on all
// interfaces, so listen() is pinned to the loopback address here.
'use strict';
const net = require('net');
const path = require('path');

const rtmpPort = Number(process.argv[2]);
const httpPort = process.argv[3] === undefined ? 0 : Number(process.argv[3]);
if (!rtmpPort || Number.isNaN(httpPort)) {
  console.error('usage: node nms-start.js RTMP_PORT [HTTP_PORT]');
  process.exit(2);
}
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (p, ...rest) {
  if (typeof p === 'number') return listen.call(this, p, '127.0.0.1', ...rest);
  return listen.call(this, p, ...rest);
};

let NodeMediaServer;
try {
  NodeMediaServer = require(path.join(__dirname, '../../third_party/node-media-server/node_modules/node-media-server'));
} catch (e) {
  console.error('node-media-server is not installed (scripts/install-deps): ' + e.message);
  process.exit(1);
}
const config = {
  logType: 1,
  rtmp: { port: rtmpPort, chunk_size: 60000, gop_cache: true, ping: 30, ping_timeout: 60 },
};
if (httpPort) config.http = { port: httpPort, allow_origin: '*' };
new NodeMediaServer(config).run();
