drop table repo_pull_merge_intent;
