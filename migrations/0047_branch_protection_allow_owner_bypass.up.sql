alter table branch_protection add column allow_owner_bypass boolean not null default false;
