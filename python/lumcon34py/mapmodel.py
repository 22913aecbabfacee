"""What every stage of the maps shares: the options, the error, the record of
one plane's fit, the sky's turn by the P angle, the pool that runs a stage's
pure jobs, and a map's file name."""

from dataclasses import dataclass

import numpy as np

from .maplanding import end_with_parent


MAX_KELVIN = 1e10             # no emission at 34 GHz is brighter: beyond it CLEAN diverged


R_SUN_M = 695700e3            # the Sun's radius (IAU nominal), metres


FWHM_TO_SIGMA = 1 / np.sqrt(8 * np.log(2))


class MapError(RuntimeError):
    """A map could not be made (WSClean missing or failing, products unusable)."""


@dataclass
class MapOptions:
    centre: tuple = (0.0, 0.0)        # arcsec (solar west, solar north) at the map centre
    pixel: float = 2.4                # arcsec
    size: int = 500                   # pixels a side (1200 arcsec: within one period)
    niter: int = 2000                 # CLEAN components per map at most
    threshold: float = 3.0            # CLEAN down to this many times the noise
    temperature: float = 10000.0      # K of the quiet-Sun disk
    radius_factor: float = 1.0        # radio radius over optical radius
    weighting: str = "uniform"        # uniform (each sample by the area it stands for) or natural
    taper: float = 7.5                # arcsec, FWHM of the Gaussian taper (0: none)
    threads: int = 2
    wsclean: str = "wsclean"
    imager: str = "lattice"           # lattice (our own, on the array's lattice) or wsclean


@dataclass
class PlaneFit:
    index: int                        # plane number, 1-based
    time: object                      # astropy Time
    row: object                       # PLANES row
    geometry: object
    fit: object                       # DiskFit
    radius: float                     # arcsec
    kelvin: float                     # K per (unit per steradian)
    residual_vis: np.ndarray          # (55, 57) K sr, disk taken out, centred on the map centre
    present: np.ndarray = None        # (55, 57) 1 where a sample holds data, else 0
    quality: int = 0                  # QUALITY bits (planequality)
    own: object = None                # the plane's own DiskFit when `fit` came from neighbours
    problems: tuple = ()              # what is wrong with its own fit, in words
    components: np.ndarray = None     # the lattice CLEAN's components with `fit`'s disk (k, 3)
    unit_disk: np.ndarray = None      # (55, 57) the unit disk's samples
    clean_converged: bool = True      # the lattice CLEAN reached its threshold


def celestial_offset(tx, ty, p_deg):
    """Helioprojective (west, north of the Sun) to (west, north) on the sky, same units."""
    p = np.radians(p_deg)
    return tx * np.cos(p) - ty * np.sin(p), tx * np.sin(p) + ty * np.cos(p)


def centre_text(centre):
    """--centre as given on the command line: TX,TY in arcsec."""
    return ",".join(f"{c:g}" for c in centre)


CHUNK = 4                             # jobs handed to a process at a time, at most


def pool_map(func, jobs, threads):
    """[func(job) for job in jobs], in that order, over `threads` processes."""
    jobs = list(jobs)
    if threads <= 1 or len(jobs) < 2:
        return [func(j) for j in jobs]
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    pool = ProcessPoolExecutor(threads, mp_context=multiprocessing.get_context("fork"),
                               initializer=end_with_parent)
    try:
        # small chunks: at the end a process waits for the other's last chunk
        # (a quarter of the jobs per process left one idle for up to an eighth
        # of the run)
        chunk = max(1, min(CHUNK, len(jobs) // (4 * threads)))
        done = list(pool.map(func, jobs, chunksize=chunk))
    except BaseException:
        # a stop has killed the workers: waiting for the pool would wait for
        # ever on a queue nobody reads (its feeder blocked in a full pipe)
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return done


def map_name(time):
    """File name of a plane's map: its UTC mid time, map_yyyymmddThhmmss.mmm.fits."""
    return "map_" + time.isot.replace("-", "").replace(":", "") + ".fits"
