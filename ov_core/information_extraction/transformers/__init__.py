"""Transformers over text columns: cleaning, matching, tagging, sentiment, summaries and word vectors."""
