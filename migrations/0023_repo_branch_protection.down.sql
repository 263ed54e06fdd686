drop table repo_pull_review;
drop table branch_protection_approver;
drop table branch_protection;
