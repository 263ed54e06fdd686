alter table branch_protection_approver drop constraint branch_protection_approver_branch_protection_id_fkey;
alter table branch_protection_approver add constraint branch_protection_approver_branch_protection_id_fkey
    foreign key (branch_protection_id) references branch_protection (id) on delete cascade;
