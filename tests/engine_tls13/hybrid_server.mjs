// A TLS 1.3 echo server on Node's OpenSSL 3.5 that accepts only the groups
// it is given (default X25519MLKEM768), for the client's hybrid key exchange.
//   node hybrid_server.mjs CERT KEY [GROUPS]
// Prints "LISTEN <port>" once it listens on 127.0.0.1, then "SESSION new" or
// "SESSION reused" for each connection; echoes every byte; ends its side
// (close_notify) when the client ends its own. It issues session tickets.
import fs from "node:fs";
import tls from "node:tls";

const [certFile, keyFile, groups = "X25519MLKEM768"] = process.argv.slice(2);
const server = tls.createServer(
  {
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    minVersion: "TLSv1.3",
    ecdhCurve: groups,
    ALPNProtocols: ["h2", "http/1.1"],
  },
  (socket) => {
    console.log(`SESSION ${socket.isSessionReused() ? "reused" : "new"}`);
    socket.on("data", (data) => socket.write(data));
    socket.on("end", () => socket.end());
    socket.on("error", (err) => console.error("socket:", err.message));
  },
);
server.on("tlsClientError", (err) => console.error("handshake:", err.message));
server.listen(0, "127.0.0.1", () => console.log(`LISTEN ${server.address().port}`));
