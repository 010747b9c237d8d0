// SPDX-License-Identifier: MIT
// The zone registry the chain reader talks to, as the tests deploy it: one
// record per (name, type) with its data text, its owner and whether it
// exists. A (name, type) can be marked refused: looking it up then reverts,
// which is how a provider's failing call is made real.
pragma solidity ^0.8.20;

contract ZoneRegistry {
    struct Record {
        bytes data;
        address owner;
        bool exists;
    }

    mapping(bytes32 => Record) private records;
    mapping(bytes32 => bool) private refused;

    function slot(bytes calldata name, bytes calldata rtype) private pure returns (bytes32) {
        return keccak256(abi.encode(name, rtype));
    }

    function set(bytes calldata name, bytes calldata rtype, bytes calldata data) external {
        records[slot(name, rtype)] = Record(data, msg.sender, true);
    }

    function remove(bytes calldata name, bytes calldata rtype) external {
        delete records[slot(name, rtype)];
    }

    function refuse(bytes calldata name, bytes calldata rtype) external {
        refused[slot(name, rtype)] = true;
    }

    function resolve(bytes calldata name, bytes calldata rtype)
        external
        view
        returns (bytes memory data, address owner, bool exists)
    {
        bytes32 k = slot(name, rtype);
        require(!refused[k], "registry: lookup refused");
        Record storage r = records[k];
        return (r.data, r.owner, r.exists);
    }
}
