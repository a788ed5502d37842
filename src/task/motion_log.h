#pragma once
// Records of the motion chain in the topic files "./log/task/", "./log/plan/"
// and "./log/step/" (debug/log_write_log.h); each writer drops a null record.
struct task_t;
struct plan_t;
struct step_t;
struct curve_conditiont_t;

void write_buf_task(int remain, const task_t* task);
void write_buf_plan(int remain, const plan_t* plan, const curve_conditiont_t* cdt_t, const curve_conditiont_t* cdt_r);
void write_buf_step(int remain, double length, const step_t* step);
