-- A ticket call runs its statements as before: the ticket is read, then its lock locked, then the queue and
-- the ticket looked at again, whatever the call.
create or replace function lock_ticket_call(p_action text, p_scope_user bigint, p_team bigint, p_repo bigint,
                                 p_name text, p_caller bigint, p_ticket uuid, p_lease integer,
                                 p_now timestamptz)
returns lock_call_answer
language plpgsql
as $$
declare
    v_answer lock_call_answer;
    v_outcome text;
    v_lock named_lock;
    v_ticket lock_ticket;
    v_waiters boolean;
begin
    perform pg_advisory_xact_lock_shared(lock_graph_guard_key()) from lock_graph_guard where id = 1;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    -- Every way out of the block leaves the answer in v_outcome, v_lock and v_ticket.
    <<call>>
    begin
        select * into v_ticket from lock_ticket where uuid = p_ticket;
        if not found then
            v_outcome := 'missing';
            exit call;
        end if;
        if v_ticket.created_by_id <> p_caller then
            v_outcome := 'not_found';
            v_ticket := null;
            exit call;
        end if;
        -- A ticket never moves to another lock, so its lock_id read without a row lock holds.
        select * into v_lock from named_lock where id = v_ticket.lock_id for update;
        if not found then
            -- Removed with its tickets by a concurrent clean-up.
            v_outcome := 'missing';
            v_ticket := null;
            exit call;
        end if;
        if v_lock.name <> p_name
           or v_lock.scope_user_id is distinct from p_scope_user or v_lock.team_id is distinct from p_team
           or v_lock.repo_id is distinct from p_repo then
            v_outcome := 'not_found';
            v_lock := null;
            v_ticket := null;
            exit call;
        end if;
        if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
            v_outcome := 'expire';
            v_ticket := null;
            exit call;
        end if;

        v_waiters := exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting');
        if v_waiters then
            update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
            where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
            v_lock := lock_grant_next(v_lock, p_now);
        end if;
        -- Read again under the lock's row lock: the first read came before it.
        select * into v_ticket from lock_ticket where id = v_ticket.id;
        if not found then
            v_outcome := 'missing';
            v_lock := null;
            exit call;
        end if;

        if p_action = 'read' then
            v_outcome := 'ticket';
            exit call;
        end if;

        if p_action = 'renew' then
            if v_ticket.status = 'expired' then
                raise exception 'lock lease expired' using errcode = 'VL001';
            end if;
            if v_ticket.status <> 'held' then
                raise exception 'only a held ticket can be renewed' using errcode = 'VL002';
            end if;
            -- Set, not extended: a shorter renewal brings the lease end forward.
            update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
            returning * into v_lock;
            if not found then
                raise exception 'not found' using errcode = 'VL004';
            end if;
            update lock_ticket set lease_seconds = p_lease, updated_at = now()
            where id = v_ticket.id and status = 'held'
            returning * into v_ticket;
            v_outcome := 'ticket';
            exit call;
        end if;

        -- release: one hold of a held ticket, or a waiting ticket cancelled; a finished ticket stays as it is.
        if v_ticket.status = 'waiting' then
            update lock_ticket set status = 'cancelled', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
        elsif v_ticket.status = 'held' then
            update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
            -- Every new value is computed from the row before the update, so depth 1 frees all four at once.
            update named_lock set
                holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
                hold_depth = greatest(hold_depth - 1, 0),
                lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
                fence_token = case when hold_depth = 1 then null else fence_token end,
                updated_at = now()
            where id = v_lock.id and holder_user_id is not null
            returning * into v_lock;
            -- Nobody waited when the queue was looked at, and nobody can start waiting under the row lock.
            if found and v_waiters then
                v_lock := lock_grant_next(v_lock, p_now);
            end if;
        end if;
        v_outcome := 'done';
        v_ticket := null;
    end;

    v_answer.outcome := v_outcome;
    v_answer.answer_lock_id := v_lock.id;
    v_answer.lock_uuid := v_lock.uuid;
    v_answer.lock_name := v_lock.name;
    v_answer.lock_lease_end := v_lock.lease_expires_at;
    v_answer.ticket_id := v_ticket.id;
    v_answer.ticket_uuid := v_ticket.uuid;
    v_answer.ticket_request_uuid := v_ticket.request_uuid;
    v_answer.ticket_status := v_ticket.status;
    v_answer.ticket_lease_seconds := v_ticket.lease_seconds;
    v_answer.ticket_wait_end := v_ticket.wait_expires_at;
    v_answer.ticket_fence_token := v_ticket.fence_token;
    v_answer.ticket_held_at := v_ticket.held_at;
    v_answer.ticket_finished_at := v_ticket.finished_at;
    v_answer.ticket_created_at := v_ticket.created_at;
    if v_ticket.status = 'waiting' then
        select count(*) into v_answer.queue_position from lock_ticket
        where lock_ticket.lock_id = v_ticket.lock_id and lock_ticket.status = 'waiting'
          and lock_ticket.id <= v_ticket.id;
    end if;
    return v_answer;
end
$$;
