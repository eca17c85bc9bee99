"""STAND-IN for the platform's drift charts (not part of the product).

The platform draws the drift charts of the drift reports with its own `PlotDistributionV2`.
This stand-in keeps the call shape the reports use and answers with real Plotly figures as
plain records (`json.loads` of the figure's JSON), the form the reports store unchanged:
- `plot_numeric_distribution(baseline_df, incoming_df, col_name, is_target=False)`: one
  histogram trace per frame's `col_name` column, "Baseline" for the first frame and
  "Incoming" for the second;
- `plot_categorical_distribution(distribution, col_name, is_target=False)`: grouped bars of
  the level percentages of `col_name` under "baselineCategories" and "incomingCategories";
  a distribution that is no map (a message text, None) gives a figure without traces.
"""
import json

import plotly.graph_objects as go


def _record(figure):
    return json.loads(figure.to_json())


def _title(col_name, is_target):
    return f"Distribution of {'predictions' if is_target else col_name}"


class PlotDistributionV2:
    @staticmethod
    def plot_numeric_distribution(baseline_df, incoming_df, col_name, is_target=False):
        figure = go.Figure()
        for name, frame in (("Baseline", baseline_df), ("Incoming", incoming_df)):
            if col_name in frame.columns:
                values = frame[col_name].dropna()
                figure.add_trace(go.Histogram(x=values.tolist(), name=name, histnorm="percent", opacity=0.6))
        figure.update_layout(title=_title(col_name, is_target), barmode="overlay",
                             xaxis_title=str(col_name), yaxis_title="Percentage")
        return _record(figure)

    @staticmethod
    def plot_categorical_distribution(distribution, col_name, is_target=False):
        figure = go.Figure()
        if isinstance(distribution, dict):
            for name, key in (("Baseline", "baselineCategories"), ("Incoming", "incomingCategories")):
                entry = distribution.get(key, {}).get(col_name)
                if entry:
                    figure.add_trace(go.Bar(x=[str(level) for level in entry["levels"]],
                                            y=list(entry["percentage"]), name=name))
        figure.update_layout(title=_title(col_name, is_target), barmode="group",
                             xaxis_title=str(col_name), yaxis_title="Percentage")
        return _record(figure)
