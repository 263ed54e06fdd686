alter table branch_protection drop column allow_owner_bypass;
