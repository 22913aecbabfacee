"""The movie of a day: every map of all its parts in time order (lummaps
--day-movie), RESULTS/NAME/movie.mp4, and its record NAME/movie.json."""

import os
import shlex

from .common import open_log, read_json, remove, write_json
from .maps import parts_with_maps, run_lummaps

MOVIE = "movie.mp4"                  # the day's movie, RESULTS/NAME/movie.mp4
MOVIE_RECORD = "movie.json"
MOVIE_LOG = "movie.log"


def cmd_movie(a):
    """`LUMMAPS --day-movie MOVIE RUN_DIR...` over the run folders of the parts
    that made maps. Ends with status 0 also when there are none or lummaps
    fails: the record says so, and no movie of an earlier run is left."""
    plan = read_json(a.plan)
    day = os.path.join(a.results, plan["name"])
    movie = os.path.join(day, MOVIE)
    parts = parts_with_maps(day, plan)
    rec = {"name": plan["name"], "status": None, "movie": None, "parts": parts, "message": ""}
    with open_log(os.path.join(day, MOVIE_LOG)) as log:
        if not parts:
            rec["message"] = "no part of the day made maps: no movie"
        elif not a.lummaps:
            rec["message"] = "lummaps not found: no movie"
        else:
            argv = shlex.split(a.lummaps) + ["--day-movie", os.path.abspath(movie)] + \
                [os.path.abspath(os.path.join(day, n, "run")) for n in parts]
            rec["status"], seconds, sig = run_lummaps(argv, log, "movie")
            if sig is not None:  # stopped from outside: no record, the day is not done
                return 128 + sig
            rec["seconds"] = round(seconds, 3)
            if rec["status"] == 0 and os.path.isfile(movie):
                rec["movie"] = MOVIE
            else:
                rec["message"] = f"lummaps --day-movie ended with status {rec['status']} " \
                                 f"(see {MOVIE_LOG})"
        if rec["movie"] is None:
            remove(movie)
        if rec["message"]:
            log.write(f"lumflow movie: {rec['message']}\n")
    write_json(a.out, rec)
    return 0


def day_movie(results, name):
    """The day's movie relative to results, or None."""
    try:
        movie = read_json(os.path.join(results, name, MOVIE_RECORD)).get("movie")
    except (OSError, ValueError):
        return None
    return f"{name}/{movie}" if movie and os.path.isfile(os.path.join(results, name, movie)) else None
