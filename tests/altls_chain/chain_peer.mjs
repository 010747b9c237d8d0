// The tests' side of the registry chain: compiles ZoneRegistry.sol with solc,
// deploys it to local EVM nodes and changes records through ethers, and
// encodes calls and answers with ethers' ABI coder as an independent check of
// ours. Reads one JSON array of requests on standard input and writes one JSON
// array of answers, in order:
//   {op:"deploy", urls:[...], records:[{name,type,data}]}  -> {address}
//   {op:"set", url, address, name, type, data}            -> {}
//   {op:"remove", url, address, name, type}               -> {}
//   {op:"refuse", url, address, name, type}               -> {}
//   {op:"encodeCall", name, type}       (texts as bytes)  -> {hex}
//   {op:"encodeAnswer", data, owner, exists}              -> {hex}
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { AbiCoder, ContractFactory, Contract, Interface, JsonRpcProvider, hexlify, toUtf8Bytes } from "ethers";

const here = dirname(fileURLToPath(import.meta.url));

// solc is loaded only when something is deployed: it is large to load.
async function compile() {
  const solc = (await import("solc")).default;
  const input = {
    language: "Solidity",
    sources: { "ZoneRegistry.sol": { content: readFileSync(join(here, "ZoneRegistry.sol"), "utf8") } },
    settings: { outputSelection: { "*": { ZoneRegistry: ["abi", "evm.bytecode.object"] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === "error");
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  const c = out.contracts["ZoneRegistry.sol"].ZoneRegistry;
  return { abi: c.abi, bytecode: "0x" + c.evm.bytecode.object };
}

let compiled;
const providers = [];
function provider(url) {
  const p = new JsonRpcProvider(url, undefined, { staticNetwork: true, cacheTimeout: -1, pollingInterval: 20 });
  providers.push(p);
  return p;
}

const writes = ["function set(bytes, bytes, bytes)", "function remove(bytes, bytes)", "function refuse(bytes, bytes)"];

async function registry(url, address) {
  const signer = await provider(url).getSigner(0);
  return new Contract(address, writes, signer);
}

const b = (text) => toUtf8Bytes(text);

async function handle(req) {
  switch (req.op) {
    case "deploy": {
      compiled ??= await compile();
      let address;
      for (const url of req.urls) {
        const signer = await provider(url).getSigner(0);
        const contract = await new ContractFactory(compiled.abi, compiled.bytecode, signer).deploy();
        await contract.waitForDeployment();
        const here = await contract.getAddress();
        if (address !== undefined && here !== address) throw new Error(`deployed at ${here} on ${url}, not ${address}`);
        address = here;
        for (const r of req.records || []) await (await contract.set(b(r.name), b(r.type), b(r.data))).wait();
      }
      return { address };
    }
    case "set": {
      const c = await registry(req.url, req.address);
      await (await c.set(b(req.name), b(req.type), b(req.data))).wait();
      return {};
    }
    case "remove": {
      const c = await registry(req.url, req.address);
      await (await c.remove(b(req.name), b(req.type))).wait();
      return {};
    }
    case "refuse": {
      const c = await registry(req.url, req.address);
      await (await c.refuse(b(req.name), b(req.type))).wait();
      return {};
    }
    case "encodeCall": {
      const iface = new Interface(["function resolve(bytes name, bytes rtype) view returns (bytes, address, bool)"]);
      return { hex: iface.encodeFunctionData("resolve", [b(req.name), b(req.type)]) };
    }
    case "encodeAnswer":
      return { hex: AbiCoder.defaultAbiCoder().encode(["bytes", "address", "bool"], [hexlify(b(req.data)), req.owner, req.exists]) };
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const requests = JSON.parse(readFileSync(0, "utf8"));
const answers = [];
try {
  for (const req of requests) answers.push(await handle(req));
} finally {
  for (const p of providers) p.destroy();
}
process.stdout.write(JSON.stringify(answers));
