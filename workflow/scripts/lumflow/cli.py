"""The command line of the workflow's helpers (run as `python3 -m lumflow`)."""

import argparse
import sys

from .flares import cmd_flare_table, cmd_flares
from .maps import cmd_maps, cmd_overview
from .movie import cmd_movie
from .parts import cmd_convert
from .plan import cmd_plan
from .summary import cmd_look, cmd_qa, cmd_summary

USAGE = """Helpers of the batch workflow (workflow/Snakefile), one command per rule:

  lumflow plan     --days TABLE --results DIR --lumcon34 PROG [--retry 0|1] [--jobs N]
                   --attempt K --out MANIFEST
  lumflow convert  --plan PLAN --part P --dir PARTDIR --lumcon34 PROG [--describe]
                   [--threads N] [--auto-flag] --attempt K
  lumflow look     --plan PLAN --results DIR --lumlook PROG --out JSON
  lumflow qa       --plan PLAN --results DIR --lumqa PROG --out JSON
  lumflow maps     --dir PARTDIR --lummaps PROG [--threads N] [--options TEXT] --out JSON
  lumflow overview --plan PLAN --results DIR --lummaps PROG --out JSON
  lumflow movie    --plan PLAN --results DIR --lummaps PROG --out JSON
  lumflow summary  --results DIR --names N1 N2 ... --tsv TSV --html HTML [--maps] [--flares]
  lumflow flares   --plan PLAN --results DIR --lumflares PROG [--threads N] [--options TEXT] --out JSON
  lumflow flare-table --results DIR --names N1 N2 ... --out ECSV

Each ends with status 0 also when a day or part fails (its record says so); a
status other than 0 means the workflow itself could not go on."""


def _plan_args(sub):
    s = sub.add_parser("plan")
    s.add_argument("--days", required=True)
    s.add_argument("--results", required=True)
    s.add_argument("--lumcon34", required=True)
    s.add_argument("--retry", type=int, default=1)
    s.add_argument("--jobs", type=int, default=2)
    s.add_argument("--attempt", type=int, default=1)
    s.add_argument("--out", required=True)


def _convert_args(sub):
    s = sub.add_parser("convert")
    s.add_argument("--plan", required=True)
    s.add_argument("--part", type=int, required=True)
    s.add_argument("--dir", required=True)
    s.add_argument("--lumcon34", required=True)
    s.add_argument("--describe", action="store_true")
    s.add_argument("--threads", type=int, default=1)
    s.add_argument("--auto-flag", action="store_true")
    s.add_argument("--attempt", type=int, default=1)


def _show_args(sub):
    for cmd, tool in (("look", "--lumlook"), ("qa", "--lumqa")):
        s = sub.add_parser(cmd)
        s.add_argument("--plan", required=True)
        s.add_argument("--results", required=True)
        s.add_argument(tool, required=(cmd == "qa"), default="")
        s.add_argument("--out", required=True)
    s = sub.add_parser("summary")
    s.add_argument("--results", required=True)
    s.add_argument("--names", nargs="*", default=[])
    s.add_argument("--tsv", required=True)
    s.add_argument("--html", required=True)
    s.add_argument("--maps", action="store_true")
    s.add_argument("--flares", action="store_true")


def _maps_args(sub):
    s = sub.add_parser("maps")
    s.add_argument("--dir", required=True)
    s.add_argument("--lummaps", default="")
    s.add_argument("--threads", type=int, default=1)
    s.add_argument("--options", default="")
    s.add_argument("--out", required=True)
    for name in ("overview", "movie"):
        s = sub.add_parser(name)
        s.add_argument("--plan", required=True)
        s.add_argument("--results", required=True)
        s.add_argument("--lummaps", default="")
        s.add_argument("--out", required=True)


def _flares_args(sub):
    s = sub.add_parser("flares")
    s.add_argument("--plan", required=True)
    s.add_argument("--results", required=True)
    s.add_argument("--lumflares", default="")
    s.add_argument("--threads", type=int, default=1)
    s.add_argument("--options", default="")
    s.add_argument("--out", required=True)
    s = sub.add_parser("flare-table")
    s.add_argument("--results", required=True)
    s.add_argument("--names", nargs="*", default=[])
    s.add_argument("--out", required=True)


def main(argv=None):
    # Names whose bytes are not UTF-8 are printed with \xNN escapes, never refused.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    ap = argparse.ArgumentParser(prog="lumflow", description=USAGE,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    _plan_args(sub)
    _convert_args(sub)
    _show_args(sub)
    _maps_args(sub)
    _flares_args(sub)
    a = ap.parse_args(argv)
    return {"plan": cmd_plan, "convert": cmd_convert, "look": cmd_look, "qa": cmd_qa,
            "summary": cmd_summary, "maps": cmd_maps, "overview": cmd_overview,
            "movie": cmd_movie, "flares": cmd_flares, "flare-table": cmd_flare_table}[a.cmd](a)
