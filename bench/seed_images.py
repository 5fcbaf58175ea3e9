#!/usr/bin/env python3
"""Loads COUNT tiny distinct images into the daemon at HOST:PORT as
REPO:0 .. REPO:COUNT-1 with one POST /images/load: they share one small layer
and differ in a label, so each has an image id of its own."""
import hashlib
import http.client
import io
import json
import sys
import tarfile

host, port = sys.argv[1].rsplit(":", 1)
count = int(sys.argv[2])
repo = "vorlune-bench/tiny"


def add(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


layer = io.BytesIO()
with tarfile.open(fileobj=layer, mode="w") as t:
    add(t, "tiny", b"tiny image\n")
layer = layer.getvalue()
diff_id = "sha256:" + hashlib.sha256(layer).hexdigest()

archive = io.BytesIO()
manifest = []
with tarfile.open(fileobj=archive, mode="w") as tar:
    add(tar, "layer/layer.tar", layer)
    for n in range(count):
        config = json.dumps({
            "architecture": "amd64", "os": "linux", "created": "2024-01-01T00:00:00Z",
            "config": {"Cmd": ["/tiny"], "Labels": {"vorlune.bench.n": str(n)}},
            "rootfs": {"type": "layers", "diff_ids": [diff_id]},
            "history": [{"created": "2024-01-01T00:00:00Z", "created_by": "seed_images.py"}],
        }).encode()
        name = hashlib.sha256(config).hexdigest() + ".json"
        add(tar, name, config)
        manifest.append({"Config": name, "RepoTags": [f"{repo}:{n}"], "Layers": ["layer/layer.tar"]})
    add(tar, "manifest.json", json.dumps(manifest).encode())

conn = http.client.HTTPConnection(host, int(port), timeout=600)
conn.request("POST", "/v1.40/images/load?quiet=1", body=archive.getvalue(),
             headers={"Content-Type": "application/x-tar"})
answer = conn.getresponse()
body = answer.read()
if answer.status != 200 or b'"error' in body:
    raise SystemExit(f"load failed: {answer.status} {body[:300]!r}")
