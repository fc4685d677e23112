// node rtmp-nms-start.js PORT
// Runs node-media-server (third_party/node-media-server, installed by scripts/install-deps)
// as an RTMP server on 127.0.0.1:PORT until killed. node-media-server 2.x listens on all
// interfaces, so listen() is pinned to the loopback address here.
'use strict';
const net = require('net');
const path = require('path');

const port = Number(process.argv[2]);
if (!port) {
  console.error('usage: node rtmp-nms-start.js PORT');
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
new NodeMediaServer({
  logType: 1,
  rtmp: { port, chunk_size: 60000, gop_cache: true, ping: 30, ping_timeout: 60 },
}).run();
