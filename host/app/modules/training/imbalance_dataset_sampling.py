"""STAND-IN for the platform's sampler (not part of the product).

`Sampling(logger).perform_sampling(X, y, sampling_percentage, sampling_method)` rebalances
the training rows by random over- or under-sampling with random state 0:

- "oversampling": rows of each smaller class are drawn with replacement until the class
  has as many rows as the largest one;
- "undersampling": rows of each larger class are drawn without replacement down to the
  size of the smallest one.

`sampling_percentage` maps a class to its wanted size in percent of that reference size
(absent classes: 100). Any other method word leaves the rows as they are. The result is the rebalanced features and target, numbered from 0.
"""
import numpy as np
import pandas as pd


class Sampling:
    def __init__(self, logger):
        self.logger = logger

    def perform_sampling(self, X, y, sampling_percentage, sampling_method):
        counts = pd.Series(y).value_counts()
        if sampling_method == "oversampling":
            reference, replace = counts.max(), True
        elif sampling_method == "undersampling":
            reference, replace = counts.min(), False
        else:
            self.logger.warning("Sampling: unknown method %r, rows left as they are", sampling_method)
            return X, y
        rng = np.random.RandomState(0)
        positions = []
        target = np.asarray(y)
        for label in counts.index:
            rows = np.flatnonzero(target == label)
            share = (sampling_percentage or {}).get(label, 100)
            wanted = max(1, int(round(reference * share / 100)))
            if replace and wanted > len(rows):
                extra = rng.choice(rows, wanted - len(rows), replace=True)
                rows = np.concatenate([rows, extra])
            elif not replace and wanted < len(rows):
                rows = np.sort(rng.choice(rows, wanted, replace=False))
            positions.append(rows)
        order = np.concatenate(positions)
        self.logger.info("Sampling: %d rows became %d", len(target), len(order))
        X_out = X.iloc[order].reset_index(drop=True)
        y_out = y.iloc[order].reset_index(drop=True)
        return X_out, y_out
