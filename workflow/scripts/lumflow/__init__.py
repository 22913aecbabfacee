"""Helpers of the batch workflow (workflow/Snakefile), by concern:

  runfile   the run file's fixed columns, read and rewritten byte for byte
  plan      the days table, lumcon34's check of a day, the day's parts
  parts     a part's folder, its owner's lock, its conversion and record
  cluster   what a part asks of a cluster (memory, time limit)
  summary   the day's picture and quality figure, the summary of all days
  maps      the maps of a part (lummaps) and what the summary shows of them
  flares    the flares of a day (lumflares), the table of all days, their summary
  common    exit statuses, names as bytes, whole-file writes, running programs
  cli       the command line (python3 -m lumflow COMMAND ...)

The names below are those the Snakefile and the tests use. Only the standard
library is needed (the summary and flare-table also astropy).
"""

from .cli import main
from .cluster import part_resources
from .common import find_tool, next_attempt, offers_option, read_json, which
from .parts import day_inputs, link_inputs, products_of
from .plan import NAME_RE, RESERVED_NAMES, make_plan, part_id, read_days
from .runfile import (MAX_FRAME, field, frame_mode_run_text, read_run_lines,
                      text_value)

__all__ = ["main", "part_resources", "find_tool", "offers_option", "next_attempt", "read_json", "which",
           "day_inputs", "link_inputs", "products_of", "NAME_RE",
           "RESERVED_NAMES", "make_plan", "part_id", "read_days", "MAX_FRAME",
           "field", "frame_mode_run_text", "read_run_lines", "text_value"]
