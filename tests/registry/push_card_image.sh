#!/bin/bash
# Pushes, with curl alone, images made by hand into the registry of
# registry.sh (its state STATE_DIR), as BuildKit lays out a multi-platform
# push:
#   vorlune/card:multi   an OCI index: linux/arm64/v8, linux/amd64 and an
#                        attestation entry (unknown/unknown) for the amd64 image
#   vorlune/card:arm     an OCI index of linux/arm/v6 and linux/arm64/v8 and an
#                        attestation: nothing for an amd64 engine
# Each image has small gzipped layers (two for amd64) and a config with
# exposed ports, volumes and the OCI labels. OUT_DIR/env records what a test compares with:
#   VORLUNE_TEST_CARD_REPOSITORY     vorlune/card
#   VORLUNE_TEST_CARD_INDEX_DIGEST   the digest of :multi
#   VORLUNE_TEST_CARD_AMD64_DIGEST   the amd64 image's manifest digest
#   VORLUNE_TEST_CARD_AMD64_SIZE     the sum of its layers' sizes in bytes
#   VORLUNE_TEST_CARD_ARM64_SIZE     the same for arm64
#
#   push_card_image.sh push STATE_DIR OUT_DIR
#   push_card_image.sh drop OUT_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/peer_lib.sh
. "$here/../support/peer_lib.sh"

repo=vorlune/card

digest_of() { echo "sha256:$(sha256sum "$1" | cut -d' ' -f1)"; }
size_of() { stat -c %s "$1"; }

# Uploads FILE as a blob of $repo (one POST, one PUT) unless it is there.
push_blob() {
    local file=$1 digest location
    digest=$(digest_of "$file")
    if curl -sf -o /dev/null -I "$registry/v2/$repo/blobs/$digest"; then return 0; fi
    location=$(curl -sf -D - -o /dev/null -X POST "$registry/v2/$repo/blobs/uploads/" |
        tr -d '\r' | sed -n 's/^[Ll]ocation: *//p')
    [ -n "$location" ] || { log "no upload location for $file"; return 1; }
    case "$location" in /*) location=$registry$location ;; esac
    case "$location" in *\?*) location="$location&digest=$digest" ;; *) location="$location?digest=$digest" ;; esac
    curl -sf -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$file" "$location"
}

push_manifest() {  # file, media type, reference
    curl -sf -o /dev/null -X PUT -H "Content-Type: $2" --data-binary "@$1" "$registry/v2/$repo/manifests/$3"
}

descriptor() {  # media type, file
    printf '{"mediaType":"%s","digest":"%s","size":%s}' "$1" "$(digest_of "$2")" "$(size_of "$2")"
}

# An image for one platform: a layer per payload size (a file of that many
# random bytes, so that the layers' sizes differ), a config, a manifest.
# Leaves $work/NAME.manifest.
make_image() {  # name, os, architecture, variant, ports JSON, title, payload sizes...
    local name=$1 os=$2 arch=$3 variant=$4 ports=$5 title=$6 dir=$work/$1 n=0 diff_ids=() layers=()
    shift 6
    for payload in "$@"; do
        n=$((n + 1))
        mkdir -p "$dir/root$n/etc"
        head -c "$payload" /dev/urandom >"$dir/root$n/etc/vorlune-card-$n"
        tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$dir/root$n" -cf "$dir/layer$n.tar" etc
        gzip -n -9 -c "$dir/layer$n.tar" >"$dir/layer$n.tar.gz"
        push_blob "$dir/layer$n.tar.gz"
        diff_ids+=("\"$(digest_of "$dir/layer$n.tar")\"")
        layers+=("$(descriptor application/vnd.oci.image.layer.v1.tar+gzip "$dir/layer$n.tar.gz")")
        echo "$(size_of "$dir/layer$n.tar.gz")" >>"$dir/layer-sizes"
    done
    local variant_member=
    [ -z "$variant" ] || variant_member=",\"variant\":\"$variant\""
    cat >"$dir/config.json" <<JSON
{"created":"2026-03-04T05:06:07Z","architecture":"$arch","os":"$os"$variant_member,"config":{"Env":["PATH=/usr/bin:/bin"],"ExposedPorts":$ports,"Volumes":{"/data":{},"/var/cache/card":{}},"Labels":{"org.opencontainers.image.title":"$title","org.opencontainers.image.description":"A card made by hand for the tests","org.opencontainers.image.url":"https://vorlune.example/card","org.opencontainers.image.version":"1.2.3","maintainer":"tests"}},"rootfs":{"type":"layers","diff_ids":[$(IFS=,; echo "${diff_ids[*]}")]},"history":[{"created":"2026-03-04T05:06:07Z","created_by":"push_card_image.sh"}]}
JSON
    push_blob "$dir/config.json"
    printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":%s,"layers":[%s]}' \
        "$(descriptor application/vnd.oci.image.config.v1+json "$dir/config.json")" \
        "$(IFS=,; echo "${layers[*]}")" >"$work/$name.manifest"
    push_manifest "$work/$name.manifest" application/vnd.oci.image.manifest.v1+json "$(digest_of "$work/$name.manifest")"
}

# The sum of the layers' sizes of image NAME.
download_size() { awk '{ s += $1 } END { print s }' "$work/$1/layer-sizes"; }

# BuildKit's attestation manifest for the image of manifest FOR: an in-toto
# statement as its layer. Leaves $work/NAME.manifest.
make_attestation() {  # name, manifest file of the image it attests
    local name=$1 dir=$work/$1
    mkdir -p "$dir"
    printf '{"_type":"https://in-toto.io/Statement/v0.1","predicateType":"https://slsa.dev/provenance/v0.2","subject":[],"predicate":{}}' \
        >"$dir/statement.json"
    printf '{"architecture":"unknown","os":"unknown","config":{},"rootfs":{"type":"layers","diff_ids":["%s"]}}' \
        "$(digest_of "$dir/statement.json")" >"$dir/config.json"
    push_blob "$dir/statement.json"
    push_blob "$dir/config.json"
    printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":%s,"layers":[{"mediaType":"application/vnd.in-toto+json","digest":"%s","size":%s,"annotations":{"in-toto.io/predicate-type":"https://slsa.dev/provenance/v0.2"}}]}' \
        "$(descriptor application/vnd.oci.image.config.v1+json "$dir/config.json")" \
        "$(digest_of "$dir/statement.json")" "$(size_of "$dir/statement.json")" >"$work/$name.manifest"
    push_manifest "$work/$name.manifest" application/vnd.oci.image.manifest.v1+json "$(digest_of "$work/$name.manifest")"
}

index_entry() {  # manifest file, platform JSON
    printf '{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%s,"platform":%s}' \
        "$(digest_of "$1")" "$(size_of "$1")" "$2"
}

attestation_entry() {  # attestation manifest file, manifest file of the image it attests
    printf '{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%s,"annotations":{"vnd.docker.reference.digest":"%s","vnd.docker.reference.type":"attestation-manifest"},"platform":{"architecture":"unknown","os":"unknown"}}' \
        "$(digest_of "$1")" "$(size_of "$1")" "$(digest_of "$2")"
}

push_index() {  # tag, entries...
    local tag=$1 file=$work/$1.index entries
    shift
    entries=$(IFS=,; echo "$*")
    printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[%s]}' "$entries" >"$file"
    push_manifest "$file" application/vnd.oci.image.index.v1+json "$tag"
}

case "${1:-}" in
    push)
        registry=http://$(read_env "$2/env" VORLUNE_TEST_REGISTRY)
        out=$3
        rm -rf "$out"
        mkdir -p "$out"
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        make_image amd64 linux amd64 "" '{"8080/tcp":{},"53/udp":{}}' "Vorlune card (amd64)" 3000 1200
        make_image arm64 linux arm64 v8 '{"9090/tcp":{}}' "Vorlune card (arm64)" 5000
        make_image armv6 linux arm v6 '{"9090/tcp":{}}' "Vorlune card (arm/v6)" 700
        make_attestation amd64-attestation "$work/amd64.manifest"
        make_attestation arm64-attestation "$work/arm64.manifest"
        # arm64 first: a pick of the first entry shows.
        push_index multi \
            "$(index_entry "$work/arm64.manifest" '{"architecture":"arm64","os":"linux","variant":"v8"}')" \
            "$(index_entry "$work/amd64.manifest" '{"architecture":"amd64","os":"linux"}')" \
            "$(attestation_entry "$work/amd64-attestation.manifest" "$work/amd64.manifest")"
        push_index arm \
            "$(index_entry "$work/armv6.manifest" '{"architecture":"arm","os":"linux","variant":"v6"}')" \
            "$(index_entry "$work/arm64.manifest" '{"architecture":"arm64","os":"linux","variant":"v8"}')" \
            "$(attestation_entry "$work/arm64-attestation.manifest" "$work/arm64.manifest")"
        {
            echo "VORLUNE_TEST_CARD_REPOSITORY=$repo"
            echo "VORLUNE_TEST_CARD_INDEX_DIGEST=$(digest_of "$work/multi.index")"
            echo "VORLUNE_TEST_CARD_AMD64_DIGEST=$(digest_of "$work/amd64.manifest")"
            echo "VORLUNE_TEST_CARD_AMD64_SIZE=$(download_size amd64)"
            echo "VORLUNE_TEST_CARD_ARM64_SIZE=$(download_size arm64)"
        } >"$out/env.new"
        mv "$out/env.new" "$out/env"
        log "pushed $repo:multi and :arm to $registry"
        ;;
    drop)
        rm -rf "$2"
        ;;
    *) echo "usage: $0 push STATE_DIR OUT_DIR | drop OUT_DIR" >&2; exit 2 ;;
esac
