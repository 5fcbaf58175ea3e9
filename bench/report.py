#!/usr/bin/env python3
"""Prints the figures of one bench run as a table, each beside its reference.
Ends with status 1, naming them on standard error, when a figure the table
asks for is missing or a benchmark reported an error: the bench broke.
Usage: report.py RESULTS_TXT GBENCH_JSON"""
import json
import sys

results = {}
with open(sys.argv[1]) as f:
    for line in f:
        key, value, unit = line.split()
        results[key] = float(value)

gbench = {}
failed = {}  # benchmark: its error message
try:
    with open(sys.argv[2]) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                failed[b["run_name"]] = b.get("error_message", "")
            elif b.get("aggregate_name", "median") == "median":
                gbench[b["run_name"]] = b
except (OSError, ValueError) as e:
    failed[sys.argv[2]] = str(e)

missing = []  # what the table asked for and the run did not give, in order


def asked(name, value):
    if value is None and name not in missing:
        missing.append(name)
    return value

scale_to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def ms(name):
    b = gbench.get(name)
    return asked(name, b["real_time"] * scale_to_ms[b["time_unit"]] if b else None)


def per_second(name):
    b = gbench.get(name)
    return asked(name + " (items per second)", b.get("items_per_second") if b else None)


def r(key):
    return asked(key, results.get(key))


rows = []


def row(figure, measure, value, unit, reference, ref_value, ref_unit=None, ratio=True):
    rows.append((figure, measure, value, unit, reference, ref_value, ref_unit or unit,
                 value / ref_value if ratio and value is not None and ref_value else None))


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


row("1", "start to first frame, vorlune (median)", r("startup_app"), "ms",
    "trivial GLFW+GL window", r("startup_trivial"))
row("1", "start to first frame, vorlune (median)", r("startup_app"), "ms",
    "bare GLFW+Dear ImGui window", r("startup_imgui"))
if r("startup_app") is not None and r("startup_imgui") is not None:
    row("1", "first frame beyond the bare Dear ImGui window", r("startup_app") - r("startup_imgui"), "ms",
        "allowed", 50.0)
row("2", "idle CPU over 10 s, connected", r("idle_cpu_connected"), "cpu s",
    "idle, 'Initializing docker' spinner", r("idle_cpu_initializing"))
row("2", "idle CPU over 30 s, connected, events subscribed", r("idle_cpu_subscribed_30s"), "cpu s",
    "allowed", 0.0, ratio=False)
row("2", "idle CPU over 10 s, connected, a container health-checked every second", r("idle_cpu_health_checked"),
    "cpu s", "allowed", 0.0, ratio=False)
for key, label in (("idle_cpu_connected", "connected"), ("idle_cpu_initializing", "'Initializing docker'")):
    if r(key) is not None:
        row("2", f"share of one processor, {label}", r(key) * 10, "%", "", None, ratio=False)

empty_frame = ms("BM_intake/kind:0/manual_time")
for kind, label in ((1, "DownloadProgress"), (2, "ExtractProgress"), (3, "ImageList (20 images)"), (4, "mixed 1:1:1")):
    frame = ms(f"BM_intake/kind:{kind}/manual_time")
    per_message = (frame - empty_frame) * 1e6 / 10000 if frame is not None and empty_frame is not None else None
    row("3", f"intake per message, 10,000 x {label}", per_message, "ns",
        "frame with no messages", empty_frame * 1e6 if empty_frame else None, "ns", ratio=False)

for tasks in (1, 4, 16):
    row("4", f"pings through one DockerClient, {tasks} task(s)", per_second(f"BM_ping/tasks:{tasks}/real_time"),
        "/s", f"curl, {'one connection' if tasks == 1 else f'--parallel-max {tasks}'}", r(f"ping_curl_{tasks}"))
for n, label in ((0, "tcp"), (1, "unix socket"), (2, "TLS, client certificate"), (3, "ssh, docker system dial-stdio")):
    row("4", f"pings over {label}, one task", per_second(f"BM_ping_over/transport:{n}/real_time"), "/s",
        "curl over the unix socket", r("ping_curl_unix"))
app_ping = per_second("BM_ping/tasks:1/real_time")
row("4", "time per ping, 1 task", 1e6 / app_ping if app_ping else None, "us",
    "daemon answer (curl time_starttransfer median)", r("ping_daemon_answer"))

decode = ms("BM_decode_image_list/10000")
fetch = r("list_fetch_curl")
row("5", "decode_image_list, 10,000 records", decode, "ms", "raw fetch of the same body (curl)", fetch)
row("5", "ImageListDecoder, 10,000 records in 64 KiB pieces", ms("BM_decode_image_list_incremental/10000"), "ms",
    "decode_image_list", decode)
list_images = ms("BM_client_list_images/real_time")
row("5", "client list_images (fetch + decode)", list_images, "ms",
    "curl fetch + decode", fetch + decode if fetch is not None and decode is not None else None)
row("5", "client fetch alone (pool, parser, bytes counted), beside curl's", r("list_fetch_app"),
    "ms", "raw fetch of the same body (curl)", fetch)
row("5", "client fetch alone, in the whole benchmark run", ms("BM_client_fetch_list/real_time"), "ms",
    "raw fetch of the same body (curl)", fetch)
row("5", "fetch into ImageListBody (plain Beast)", ms("BM_fetch_into_decoder/real_time"), "ms",
    "curl fetch + decode", fetch + decode if fetch is not None and decode is not None else None)
row("5", "fetch into a string, then decode (plain Beast)", ms("BM_fetch_into_string/real_time"), "ms",
    "curl fetch + decode", fetch + decode if fetch is not None and decode is not None else None)
row("6", "get_image_list task, 10,000 images", ms("BM_get_image_list_task/real_time"), "ms",
    "raw fetch of the same endpoint (curl)", fetch)
row("6", "get_image_list task, 10,000 images", ms("BM_get_image_list_task/real_time"), "ms",
    "curl fetch + decode", fetch + decode if fetch is not None and decode is not None else None)

empty_page = ms("BM_installed_frame/0")
for n in (10000, 100000):
    row("7", f"Installed page frame, {n:,} images", ms(f"BM_installed_frame/{n}") and ms(f"BM_installed_frame/{n}") * 1e3,
        "us", "empty Installed page", empty_page * 1e3 if empty_page else None)

handling = per_second("BM_pull_record_handling")
row("8", "pull record handling, 100 x 1,000 in memory", handling, "rec/s", "", None, ratio=False)
row("8", "NDJSON through create_image/PullStream::next", per_second("BM_pull_stream_parse/real_time"), "rec/s",
    "record handling in memory", handling)
row("8", "pull lines decoded and handled in memory", per_second("BM_pull_line_handling"), "rec/s",
    "record handling in memory", handling)
for drain, label in ((1, "messages taken as they come"), (0, "messages piling up, 6.4 MB")):
    name = f"BM_download_image_stream/drain:{drain}/real_time"
    row("8", f"download_image on the same stream, {label}", per_second(name), "rec/s",
        "record handling in memory", handling)
    row("8", f"download_image on the same stream, {label}", per_second(name), "rec/s", "wanted at least", 2e6)

row("9", "pull layers:v1 via download_image", r("pull_app"), "ms", "curl -X POST, same request", r("pull_curl"))

row("13", "fetch_card of an index: 3 requests, one connection", r("card_app_index"), "ms",
    "curl, the same requests", r("card_curl_index"))
row("13", "fetch_card of a Docker v2 manifest: 2 requests", r("card_app_docker"), "ms",
    "curl, the same requests", r("card_curl_docker"))
row("13", "the card's decoding and digest checks alone", ms("BM_card_decode"), "ms",
    "fetch_card of an index", r("card_app_index"), ratio=False)
row("14", "search through the engine via search_images (median)", r("search_app"), "ms",
    "curl, the same request on one connection", r("search_curl"))

row("12", "docker run to the list showing it running", r("run_to_row"), "ms", "the docker CLI's own run",
    r("run_cli"))

row("10", "VmRSS, connected, before the list", r("rss_app_connected"), "kB", "trivial GLFW+GL window VmRSS",
    r("rss_trivial"))
row("10", "VmRSS, 1,000 images listed", r("rss_app_listed"), "kB", "trivial GLFW+GL window VmRSS", r("rss_trivial"))
row("10", "VmHWM, 1,000 images listed", r("hwm_app_listed"), "kB", "trivial GLFW+GL window VmHWM", r("hwm_trivial"))

row("11", "VmRSS, connected to the loopback server", r("rss_app_connected_10k"), "kB",
    "bare GLFW+Dear ImGui window VmRSS", r("rss_imgui"))
row("11", "VmRSS, 10,000 images listed", r("rss_app_listed_10k"), "kB", "VmRSS connected, before the list",
    r("rss_app_connected_10k"))
if r("rss_app_listed_10k") is not None and r("rss_app_connected_10k") is not None:
    row("11", "VmRSS growth with 10,000 images", r("rss_app_listed_10k") - r("rss_app_connected_10k"), "kB",
        "allowed", 20480.0)
row("11", "VmHWM, 10,000 images listed", r("hwm_app_listed_10k"), "kB", "VmRSS connected, before the list",
    r("rss_app_connected_10k"))

row("15", f"catalogue of 1,000 repositories listed, {r('catalog_pages') or 0:.0f} pages, beside curl's",
    r("catalog_list_app"), "ms", "curl fetching the same pages, one connection", r("catalog_list_curl"))
row("15", "catalogue listed, in the whole benchmark run", ms("BM_registry_catalog/real_time"), "ms",
    "curl fetching the same pages, one connection", r("catalog_list_curl"))
row("15", "one catalogue page through registry::get", ms("BM_registry_catalog_page/real_time"), "ms",
    "curl, per page", r("catalog_list_curl") / r("catalog_pages") if r("catalog_list_curl") and r("catalog_pages") else None)

header = ("#", "figure", "value", "reference", "ref. value", "ratio")
table = [header] + [
    (f, m, f"{fmt(v)} {u}", ref, f"{fmt(rv)} {ru}" if rv is not None else "", f"{q:.2f}x" if q is not None else "")
    for f, m, v, u, ref, rv, ru, q in rows
]
widths = [max(len(line[i]) for line in table) for i in range(len(header))]
for n, line in enumerate(table):
    print("  ".join(cell.ljust(w) if i in (0, 1, 3) else cell.rjust(w) for i, (cell, w) in enumerate(zip(line, widths))))
    if n == 0:
        print("  ".join("-" * w for w in widths))
print()
print(f"bench took {fmt(r('bench_total'))} s in all ({fmt(r('bench_measure'))} s after the build)")
for name, message in failed.items():
    print(f"report.py: {name} failed: {message}", file=sys.stderr)
if missing:
    print(f"report.py: missing from the run: {', '.join(missing)}", file=sys.stderr)
sys.exit(1 if failed or missing else 0)
