"""The run file (lumcon34.inp) as the workflow reads and rewrites it.

Its lines are held as Latin-1 text, one character per byte, so that the fixed
columns are byte columns and a rewritten file keeps every byte it had; a name
taken from it for the file system goes through common.os_name."""

from .common import line_text, os_name

MAX_FRAME = 99999         # the largest frame a 6-column field holds with its minus sign
VALUE_COL = 33            # values of the run file start in column 33
VALUE_WIDTH = 80          # a name's field: columns 33-112
RUN_FILE = "lumcon34.inp"


def read_run_lines(path):
    """The lines of a run file without their line ends (CRLF accepted)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return [ln.rstrip("\r") for ln in text.split("\n")]


def write_run_text(path, text):
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write(text)


def field(line, col, width):
    """The text of columns col..col+width-1 (1-based), blank-filled."""
    return line[col - 1:col - 1 + width].ljust(width)


def text_value(line):
    """A file-name value: columns 33-112 without trailing blanks."""
    return field(line, VALUE_COL, VALUE_WIDTH).rstrip()


def with_name(line, name):
    """The line with its name field (columns 33-112) set to the file-system name
    `name`. Raises ValueError when the name's bytes do not fit 80 columns."""
    text = line_text(name)
    if len(text) > VALUE_WIDTH:
        raise ValueError(f"the name {name!r} is {len(text)} bytes long: a run file holds "
                         f"{VALUE_WIDTH}")
    return line[:VALUE_COL - 1].ljust(VALUE_COL - 1) + text


def name_value(line):
    """The file-system name of a name field (text_value through os_name)."""
    return os_name(text_value(line))


def set_int6(line, value, label):
    """The line with the label `label` (columns 1-32) and its 6-column integer
    field (columns 33-38) set to `value`, right-aligned; anything after column
    38 kept (the program reads only the field)."""
    text = f"{value:6d}"
    if len(text) != 6:
        raise ValueError(f"{value} does not fit a 6-column field")
    return label[:VALUE_COL - 1].ljust(VALUE_COL - 1) + text + line[VALUE_COL - 1 + 6:]


def frame_mode_run_text(lines, first, last, cal_first, cal_last):
    """The run file of one part in frame mode: line 8 the first image centre as a
    negative frame number, line 9 the last image centre, lines 16 and 17 the
    calibration interval of the day as frame numbers; every other line as in the
    day's run file (so the images, averaging, calibration switches and dump are
    those of the day). Raises ValueError when a frame does not fit."""
    if len(lines) < 19:
        raise ValueError(f"the run file has {len(lines)} lines, 19 needed")
    for what, v in (("first image centre", first), ("last image centre", last),
                    ("calibration start", cal_first), ("calibration end", cal_last)):
        if not 1 <= v <= MAX_FRAME:
            raise ValueError(f"{what} frame {v} is outside 1..{MAX_FRAME}, "
                             "which a frame-mode run file can hold")
    out = list(lines)
    out[7] = set_int6(lines[7], -first, "Start frame (negative), part")
    out[8] = set_int6(lines[8], last, "End frame, part")
    out[15] = set_int6(lines[15], cal_first, "Calibration start frame")
    out[16] = set_int6(lines[16], cal_last, "Calibration end frame")
    return "\n".join(out[:19]) + "\n" + "".join(ln + "\n" for ln in out[19:] if ln)
